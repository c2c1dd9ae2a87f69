/*
 * Runs the vell binary as a child process against a throwaway home folder, so end-to-end tests can
 * drive it through its standard streams. TempDir makes and removes a unique temporary folder, and
 * TempHome creates the home, Claude config and work folders. child_env gives the child an
 * environment that points ZAM_HOME, HOME and CLAUDE_CONFIG_DIR at those folders, while ScopedHome
 * sets the same variables in the test process itself and ScopedEnv restores them afterwards. Child
 * holds three pipes, buffers stdout and stderr, and reaps the exit status. run_vell is the
 * one-shot form: close stdin, read stdout to its end, wait, then collect stderr.
 */
#include "vell_test.hpp"

#include <gtest/gtest.h>

#include "common/registry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Read by child_env to copy this process's environment.
extern char** environ;

namespace vell_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vell-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, so tmpl becomes the path of the created folder. On failure
  // it throws instead.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Any previous value is kept so the destructor can restore it. A nullopt value unsets the
  // variable.
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempHome::TempHome() {
  fs::create_directories(home());
  fs::create_directories(claude());
  fs::create_directories(work());
}

std::vector<std::string> TempHome::child_env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped. Because the result comes from a std::map, it is sorted by
  // name with one entry per name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view s(*e);
    auto eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(s.substr(0, eq))] = std::string(s.substr(eq + 1));
  }
  // These variables are dropped so the child never inherits them from the environment the tests
  // run in.
  for (const char* drop : {"LOCALAPPDATA", "USERPROFILE", "ZAM_TRACE", "VELL_UNDER_WRAPPER", "VELL_HANDOFF_CHILD",
                           "ZAM_WRAPPER_HANDOFF", "ZAM_TRAMPOLINE_GUARD", "VELL_SESSION_ID", "CLAUDE_ENV_FILE"})
    env.erase(drop);
  env["ZAM_HOME"] = zam().string();
  env["HOME"] = home().string();
  env["CLAUDE_CONFIG_DIR"] = claude().string();
  // extra is applied last and can override anything; an empty value removes the variable, so
  // {"HOME", ""} gives a child with no HOME.
  for (const auto& [k, v] : extra) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// LOCALAPPDATA and USERPROFILE are unset, matching what child_env drops.
ScopedHome::ScopedHome(const TempHome& home)
    : zam_("ZAM_HOME", home.zam().string()),
      home_("HOME", home.home().string()),
      claude_("CLAUDE_CONFIG_DIR", home.claude().string()),
      local_("LOCALAPPDATA", std::nullopt),
      profile_("USERPROFILE", std::nullopt) {}

namespace {

// Once the pipe is empty, reads return -1 instead of blocking, which drain and the read loops
// depend on.
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal reports 128 plus the signal number; SIGKILL, which is 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const TempHome& home, std::vector<std::string> args, const RunOptions& opts,
             std::optional<std::string> program) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto 0, 1 and 2 gives the
  // child copies without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The working directory defaults to the temp home's work folder.
  fs::path cwd = opts.cwd.value_or(home.work());
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::string prog = program.value_or(VELL_BINARY);
  std::vector<std::string> argv_s;
  argv_s.push_back(prog);
  for (auto& a : args) argv_s.push_back(std::move(a));
  std::vector<char*> argv;
  // argv points into argv_s's strings, which must live until posix_spawn returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = home.child_env(opts.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this process has
  // set; SIGPIPE is ignored here further down.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only stdin's write end and the read ends of stdout and stderr. Closing the
  // child's ends is what lets a read see EOF once the child exits.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  set_nonblock(out_);
  set_nonblock(err_);
  ::signal(SIGPIPE, SIG_IGN);
  // All of stdin_text is written before the constructor returns; stdin stays open until
  // close_stdin.
  if (!opts.stdin_text.empty()) write_stdin(opts.stdin_text);
}

Child::~Child() {
  // A child still running is killed with SIGKILL and given up to 5 s to be reaped before its
  // descriptors are closed.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// Reads until the pipe is empty. At EOF it closes fd and sets it to -1 so later calls skip it;
// when no data is ready, the fd stays open.
void Child::drain(int& fd, std::string& into) {
  char buf[65536];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      if (n == 0) {
        ::close(fd);
        fd = -1;
      }
      break;
    }
  }
}

// Whole lines already buffered are returned first, without their '\n'. It returns nullopt on
// timeout or EOF, and a partial last line stays in out_buf_ for read_all.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // On timeout or a poll error the loop goes round again and recomputes the time left, which
    // ends the call once the time is used up.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) out_buf_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) {
      ::close(out_);
      out_ = -1;
    }
  }
}

std::string Child::read_all(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r <= 0) continue;
    // stderr is drained on each wakeup so a child writing heavily to stderr cannot fill that pipe
    // and stall before closing stdout.
    drain(err_, err_buf_);
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) out_buf_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) {
      ::close(out_);
      out_ = -1;
    }
  }
  // Returns everything buffered, including lines read_line did not take, and leaves the buffer
  // empty.
  return std::exchange(out_buf_, std::string());
}

// The stderr text is not cleared, so repeated calls return the whole text gathered so far.
std::string Child::err() {
  drain(err_, err_buf_);
  return err_buf_;
}

void Child::write_stdin(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    // Partial writes advance the view and EINTR retries. Any other error, such as a closed pipe
    // with SIGPIPE ignored, silently stops writing.
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool Child::running() {
  // The status is cached once the child is reaped, because waitpid can reap a process only once.
  // If waitpid fails, this returns false with no status, so wait then returns nullopt.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Checks every 5 ms and drains stderr in between. Returns nullopt if the child is still running
  // at the deadline.
  while (running()) {
    drain(err_, err_buf_);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    struct timespec ts{0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return status_;
}

RunResult run_vell(const TempHome& home, const std::vector<std::string>& args, const RunOptions& opts) {
  Child c(home, args, opts);
  c.close_stdin();
  RunResult r;
  r.out = c.read_all(opts.timeout);
  // stdout is read to EOF within opts.timeout, and then the child gets 2 s to exit. A child still
  // running gives -1 and is killed by Child's destructor.
  auto code = c.wait(std::chrono::milliseconds(2000));
  r.exit_code = code.value_or(-1);
  r.err = c.err();
  return r;
}

std::optional<std::string> address_of(const TempHome& home, const std::string& id) {
  // With ScopedHome active, the registry lookup resolves paths under the temp home.
  ScopedHome scoped(home);
  return common::registry::lookup_address(id, home.vellery());
}

std::string wait_registered(const TempHome& home, const std::string& id) {
  std::optional<std::string> addr;
  // The lambda keeps the last address it found. If the id never registers, the test records a
  // failure and gets an empty string.
  EXPECT_TRUE(eventually([&] { return (addr = address_of(home, id)).has_value(); })) << id << " never registered";
  return addr.value_or("");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  // Binary mode with trunc writes text exactly as given, replacing any earlier contents.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vell_test
