#include "platform/signals.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>

namespace platform::signals {
namespace {

// The one piece of process-wide state: the signal a handler recorded.
volatile std::sig_atomic_t g_caught = 0;

extern "C" void record_signal(int sig) { g_caught = sig; }

constexpr int kWatched[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatched) sigaddset(&set, sig);
  return set;
}

timespec to_timespec(std::chrono::nanoseconds left) {
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((left - secs).count());
  return ts;
}

}  // namespace

void catch_termination() {
  struct sigaction sa{};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a write blocked on a reader that does not read gives up
  // with EINTR instead of holding the process past the signal.
  sa.sa_flags = 0;
  for (int sig : kWatched) ::sigaction(sig, &sa, nullptr);
  // A reader of standard output that went away makes the next write fail
  // (EPIPE), so the process ends through its normal clean-up instead of
  // being killed in the middle of it.
  ::signal(SIGPIPE, SIG_IGN);
}

int caught() { return g_caught; }

Wake wait_readable(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // The watched signals stay blocked between the look at the flag and the
  // wait, and ppoll unblocks them atomically, so a signal that arrives in
  // between interrupts the wait instead of being noticed only after it.
  sigset_t watched = watched_set();
  sigset_t during;
  ::pthread_sigmask(SIG_BLOCK, &watched, &during);
  Wake result;
  while (true) {
    if (g_caught != 0) {
      result = Wake::Signaled;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    timespec ts = to_timespec(deadline - Clock::now());
    int rc = ::ppoll(&p, fd >= 0 ? 1 : 0, &ts, &during);
    if (rc > 0) {
      result = Wake::Ready;
      break;
    }
    if (rc == 0) {
      result = Wake::TimedOut;
      break;
    }
    if (errno != EINTR) {
      result = Wake::Failed;
      break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &during, nullptr);
  return result;
}

}  // namespace platform::signals
