/*
 * Tests catch_termination, caught and wait_readable. Handlers and the recorded signal are
 * process-wide, so every case that installs a handler or receives a signal runs in a forked child.
 * The child turns its result into an exit code, and the parent reads it from the wait status. The
 * last test uses a pipe in the parent process to check the descriptor outcomes of wait_readable.
 */
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::signals::Wake;
using Clock = std::chrono::steady_clock;

// Runs body in a forked child (handlers are process-wide and the recorded
// signal cannot be reset) and gives its wait status. When `sig` is set, it
// is sent to the child after a short pause.
int in_child(const std::function<int()>& body, int sig = 0, int sig_after_ms = 200) {
  pid_t pid = ::fork();
  // The child's exit code is whatever body returns.
  if (pid == 0) ::_exit(body());
  if (sig != 0) {
    ::usleep(static_cast<useconds_t>(sig_after_ms) * 1000);
    ::kill(pid, sig);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The Wake value is offset by 10 so that it cannot be mistaken for the failure codes 1 and 2
// returned by the child bodies.
int code(Wake w) { return static_cast<int>(w) + 10; }

TEST(Signals, ATerminationSignalEndsTheWaitAtOnce) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int status = in_child(
        [sig] {
          platform::signals::catch_termination();
          auto start = Clock::now();
          Wake w = platform::signals::wait_readable(-1, 30s);
          // Taking more than 10 s of the 30 s wait means the signal did not end it.
          if (Clock::now() - start > 10s) return 1;
          if (platform::signals::caught() != sig) return 2;
          return code(w);
        },
        sig);
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), code(Wake::Signaled)) << sig;
  }
}

// The signal is raised before the wait starts; the wait must still return Signaled instead of
// sleeping for 30 s.
TEST(Signals, ASignalThatCameBeforeTheWaitStillEndsIt) {
  int status = in_child([] {
    platform::signals::catch_termination();
    std::raise(SIGTERM);
    if (platform::signals::caught() != SIGTERM) return 2;
    return code(platform::signals::wait_readable(-1, 30s));
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), code(Wake::Signaled));
}

TEST(Signals, WithoutHandlersASignalKeepsItsDefaultEffect) {
  // Without catch_termination the child is killed by SIGTERM rather than exiting.
  int status = in_child([] { return code(platform::signals::wait_readable(-1, 30s)); }, SIGTERM);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// SIGUSR1 gets its own empty handler, and the wait carries on after it until the 1500 ms timeout.
TEST(Signals, OtherSignalsResumeTheWait) {
  int status = in_child(
      [] {
        platform::signals::catch_termination();
        struct sigaction sa{};
        sa.sa_handler = [](int) {};
        ::sigaction(SIGUSR1, &sa, nullptr);
        return code(platform::signals::wait_readable(-1, 1500ms));
      },
      SIGUSR1, 100);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), code(Wake::TimedOut));
}

TEST(Signals, ReadyAndTimedOutOnADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A zero timeout on an empty pipe gives TimedOut without blocking.
  EXPECT_EQ(platform::signals::wait_readable(fds[0], 0ms), Wake::TimedOut);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(platform::signals::wait_readable(fds[0], 5s), Wake::Ready);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
