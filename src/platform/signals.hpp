// Ending a long-running command from outside: handlers that record a
// SIGTERM, SIGINT or SIGHUP instead of ending the process at once, so that
// the command can release what it holds and exit on its own, and a wait for
// a readable descriptor that returns as soon as such a signal is recorded.
#pragma once

#include <chrono>

namespace platform::signals {

// Installs handlers for SIGTERM, SIGINT and SIGHUP that only record the
// signal, and ignores SIGPIPE, so that a write to a reader that went away
// fails instead of ending the process. Calling it again changes nothing.
void catch_termination();

// The last signal recorded by those handlers, or 0 while none has arrived.
int caught();

// How a wait ended.
enum class Wake {
  Ready,     // the descriptor is readable (or has an error or hang-up pending)
  TimedOut,  // the time ran out
  Signaled,  // a recorded signal ended the wait, or had arrived before it
  Failed,    // the wait itself failed
};

// Waits at most `timeout` for `fd` to become readable; with a negative fd it
// only waits out the time. A recorded termination signal ends the wait at
// once, also one that arrives just before the wait begins; any other signal
// resumes it. In a process that never called catch_termination it is a
// plain wait.
Wake wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace platform::signals
