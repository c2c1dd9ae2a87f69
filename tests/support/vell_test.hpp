// Test support: throw-away data homes and running the built vell binary as a
// user would, with its own ZAM_HOME, HOME and CLAUDE_CONFIG_DIR.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vell_test {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable (or removes it, for nullopt) for the life of
// the object, restoring the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary data home with the variables a run of vell reads pointed into
// it: root/zam (ZAM_HOME), root/home (HOME), root/claude (CLAUDE_CONFIG_DIR),
// and root/work as the working folder of child processes.
class TempHome {
 public:
  TempHome();
  const fs::path& root() const { return dir_.path(); }
  fs::path zam() const { return root() / "zam"; }
  fs::path home() const { return root() / "home"; }
  fs::path claude() const { return root() / "claude"; }
  fs::path work() const { return root() / "work"; }
  fs::path vellery() const { return zam() / "vellery"; }
  fs::path perch(std::string_view id) const { return vellery() / std::string(id); }

  // The environment for a child: the test's own environment with the three
  // homes replaced (and LOCALAPPDATA, USERPROFILE, ZAM_TRACE removed), then
  // `extra` applied (an empty value in extra removes the variable).
  std::vector<std::string> child_env(const std::map<std::string, std::string>& extra = {}) const;

 private:
  TempDir dir_;
};

// Within-process guard that points the data-home variables at a TempHome.
class ScopedHome {
 public:
  explicit ScopedHome(const TempHome& home);

 private:
  ScopedEnv zam_, home_, claude_, local_, profile_;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal for a signal death
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_text;
  std::map<std::string, std::string> env;  // applied over TempHome::child_env
  std::optional<fs::path> cwd;             // default: home.work()
  std::chrono::milliseconds timeout{30000};
};

// Runs the built vell to completion.
RunResult run_vell(const TempHome& home, const std::vector<std::string>& args, const RunOptions& opts = {});

// A vell (or other) process running in the background with piped streams.
class Child {
 public:
  // argv[0] is the program path; vell when empty.
  Child(const TempHome& home, std::vector<std::string> args, const RunOptions& opts = {},
        std::optional<std::string> program = std::nullopt);
  ~Child();  // kills (SIGKILL) and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed, or nothing
  // when none arrives in time or the stream ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // All of standard output (not yet read by read_line) until the stream
  // ends or the timeout passes.
  std::string read_all(std::chrono::milliseconds timeout);
  // Everything the child wrote to standard error so far (non-blocking).
  std::string err();
  void write_stdin(std::string_view text);
  void close_stdin();
  // Closes this end of the child's standard output, as a consumer that goes
  // away does.
  void close_stdout();
  void signal(int sig);
  // Waits for the child to end; its exit code (128 + signal), or nothing
  // when it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  void drain(int& fd, std::string& into);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::optional<int> status_;
};

// Waits until pred() holds, polling; false on timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

// The address the perch's listener registered in the home's registry.
std::optional<std::string> address_of(const TempHome& home, const std::string& id);
// Waits until a listener for `id` is registered; its address ("" and a
// test failure when none appears in time).
std::string wait_registered(const TempHome& home, const std::string& id);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view text);

}  // namespace vell_test
