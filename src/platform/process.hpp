// Processes: reading one entry of the system's process table, telling
// whether a process lives, asking one to end, and starting children from an
// explicit program path, argument vector and environment (never through a
// shell): waited-for children with inherited, null or piped standard
// streams, and detached children in a session of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// What the process table holds for one process.
struct ProcessInfo {
  std::int64_t parent = 0;  // 0 when the process has no parent in view
  char state = '?';         // the system's state letter: 'R', 'S', 'Z', ...
  std::string name;         // the executable's name as the system records it
};

// The table entry of a process; nothing when there is no such process or
// its entry cannot be read.
std::optional<ProcessInfo> read_process(std::int64_t pid);

// The id as the system's process id when it names exactly one process;
// nothing for 0, negative ids and ids above INT32_MAX, which the signal
// call would read as a process group or as every process of the user.
std::optional<std::int32_t> single_process_id(std::int64_t pid);

// True while the process exists (signalling it is allowed or merely
// refused for lack of rights) and has not ended; a zombie counts as ended.
bool is_alive(std::int64_t pid);

// Sends SIGTERM to the one process; false when the id names no single
// process or the signal could not be sent. Does not wait for it to end.
bool terminate(std::int64_t pid);

// Where a child's standard stream goes.
enum class Stdio {
  Inherit,  // the caller's own stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child handle holds
};

struct SpawnOptions {
  std::filesystem::path program;  // run as given; no search of PATH
  std::vector<std::string> args;  // after argv[0], which is the program path
  // The child's whole environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;  // the caller's when absent
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

// A started child. Only its three standard streams are passed on; signal
// dispositions and the signal mask start at their defaults.
class Child {
 public:
  // Starts the child; the failure text names the call that failed.
  static std::expected<Child, std::string> spawn(const SpawnOptions& opts);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child never waited for is killed and reaped, so none is left behind.
  ~Child();

  std::int64_t pid() const { return pid_; }
  // The parent's ends of the piped streams; -1 for a stream not piped or
  // already closed. The Child owns them.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // Waits until the child ends (interrupted waits are resumed): its exit
  // code, or 128 plus the signal that ended it. Later calls give the same.
  std::expected<int, std::string> wait();

 private:
  Child() = default;
  void release();
  std::int64_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// Starts the child and waits for it: its exit code or 128 plus the signal.
std::expected<int, std::string> spawn_and_wait(const SpawnOptions& opts);

// Starts the child detached: in a new session, with all three standard
// streams on /dev/null (the options' stream modes are not used), and not a
// child of the caller, so it outlives the caller and is never left as the
// caller's zombie. Returns its process id; a failure to start it, the
// program's own start included, is the error.
std::expected<std::int64_t, std::string> spawn_detached(const SpawnOptions& opts);

}  // namespace platform::process
