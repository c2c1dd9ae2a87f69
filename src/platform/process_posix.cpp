#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {
namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// waitpid for one child, resumed after interruptions.
std::expected<int, std::string> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(errno_text("waitpid", errno));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// argv and envp as the exec calls take them; the strings live in the
// object, so the pointers stay valid as long as it does.
struct ExecVectors {
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;

  explicit ExecVectors(const SpawnOptions& o) {
    argv_s.push_back(o.program.string());
    for (const auto& a : o.args) argv_s.push_back(a);
    for (const auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
};

// A pipe end moved to a descriptor number of at least 3, so that setting up
// a child's standard streams can never overwrite it.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

std::optional<std::int32_t> single_process_id(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

std::optional<ProcessInfo> read_process(std::int64_t pid) {
  auto id = single_process_id(pid);
  if (!id) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(*id);
  auto stat = read_small_file(dir + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) S ppid ...": the name may itself hold ")" and blanks, so the
  // fields are counted from the last ")".
  auto open = stat->find('(');
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  ProcessInfo info;
  long long parent = 0;
  if (!(rest >> info.state >> parent)) return std::nullopt;
  info.parent = parent;
  if (auto comm = read_small_file(dir + "/comm")) {
    info.name = *comm;
    if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
  } else {
    info.name = stat->substr(open + 1, close - open - 1);
  }
  return info;
}

bool is_alive(std::int64_t pid) {
  auto id = single_process_id(pid);
  if (!id) return false;
  if (::kill(*id, 0) != 0 && errno != EPERM) return false;
  // The signal test also succeeds for a process that has ended but was not
  // reaped yet; its table entry tells.
  auto info = read_process(*id);
  return !(info && (info->state == 'Z' || info->state == 'X'));
}

bool terminate(std::int64_t pid) {
  auto id = single_process_id(pid);
  if (!id) return false;
  return ::kill(*id, SIGTERM) == 0;
}

std::expected<Child, std::string> Child::spawn(const SpawnOptions& opts) {
  Child child;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const std::pair<Stdio, int*> streams[] = {{opts.stdin_mode, in}, {opts.stdout_mode, out}, {opts.stderr_mode, err}};
  for (auto [mode, p] : streams) {
    if (mode != Stdio::Pipe) continue;
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(errno_text("pipe2", e));
    }
    p[0] = above_stdio(p[0]);
    p[1] = above_stdio(p[1]);
    if (p[0] < 0 || p[1] < 0) {
      int e = errno;
      close_all();
      return std::unexpected(errno_text("fcntl", e));
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stream = [&](Stdio mode, int target, int pipe_end, int null_flags) {
    if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
  };
  stream(opts.stdin_mode, 0, in[0], O_RDONLY);
  stream(opts.stdout_mode, 1, out[1], O_WRONLY);
  stream(opts.stderr_mode, 2, err[1], O_WRONLY);
  std::string cwd = opts.cwd ? opts.cwd->string() : std::string();
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Nothing but the three standard streams reaches the child, whatever
  // descriptors the caller has open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  ExecVectors v(opts);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, v.argv_s[0].c_str(), &fa, &attr, v.argv.data(), v.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(errno_text("posix_spawn " + v.argv_s[0], rc));
  }
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    (void)wait_for(static_cast<pid_t>(pid_));
  }
  pid_ = -1;
  status_.reset();
}

void Child::close_stdin() { close_fd(in_); }

std::expected<int, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(std::string("waitpid: no child"));
  auto r = wait_for(static_cast<pid_t>(pid_));
  if (r) status_ = *r;
  return r;
}

std::expected<int, std::string> spawn_and_wait(const SpawnOptions& opts) {
  auto child = Child::spawn(opts);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

namespace {

// What the helper processes of a detached start report back, one record
// per write (small writes to a pipe are never interleaved).
struct Report {
  int kind;
  int value;
};
enum ReportKind { kStarted = 0, kSetsidFailed, kForkFailed, kChdirFailed, kExecFailed };

void report(int fd, int kind, int value) {
  Report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Runs in the grandchild, between fork and exec: only calls that are safe
// there. Never returns.
[[noreturn]] void exec_detached(int report_fd, const ExecVectors& v, const char* cwd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int nul = ::open("/dev/null", O_RDWR);
  if (nul >= 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (nul != fd) ::dup2(nul, fd);
    if (nul > 2) ::close(nul);
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    report(report_fd, kChdirFailed, errno);
    ::_exit(127);
  }
  // Keep the report pipe (closed by the exec itself) and the standard
  // streams; close everything else.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  ::execve(v.argv[0], v.argv.data(), v.envp.data());
  report(report_fd, kExecFailed, errno);
  ::_exit(127);
}

}  // namespace

std::expected<std::int64_t, std::string> spawn_detached(const SpawnOptions& opts) {
  ExecVectors v(opts);
  std::string cwd = opts.cwd ? opts.cwd->string() : std::string();
  const char* cwd_c = opts.cwd ? cwd.c_str() : nullptr;

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2", errno));
  p[0] = above_stdio(p[0]);
  p[1] = above_stdio(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    int e = errno;
    close_fd(p[0]);
    close_fd(p[1]);
    return std::unexpected(errno_text("fcntl", e));
  }

  // No handler of ours may run in the helpers before the exec: signals stay
  // blocked across the forks and are set to their defaults there.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t mid = ::fork();
  if (mid == 0) {
    // The middle process starts a new session, forks the real child and
    // ends at once, so the child is adopted by the system and never becomes
    // the caller's zombie.
    ::close(p[0]);
    if (::setsid() < 0) {
      report(p[1], kSetsidFailed, errno);
      ::_exit(1);
    }
    pid_t grand = ::fork();
    if (grand < 0) {
      report(p[1], kForkFailed, errno);
      ::_exit(1);
    }
    if (grand == 0) exec_detached(p[1], v, cwd_c);
    report(p[1], kStarted, static_cast<int>(grand));
    ::_exit(0);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close_fd(p[1]);
  if (mid < 0) {
    close_fd(p[0]);
    return std::unexpected(errno_text("fork", fork_errno));
  }

  // Read the reports until every writer is gone: the middle process has
  // ended and the child has either started its program or given up.
  std::optional<std::int64_t> started;
  std::optional<std::string> failure;
  for (;;) {
    Report r{};
    ssize_t n = ::read(p[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    switch (r.kind) {
      case kStarted: started = r.value; break;
      case kSetsidFailed: failure = errno_text("setsid", r.value); break;
      case kForkFailed: failure = errno_text("fork", r.value); break;
      case kChdirFailed: failure = errno_text("chdir " + cwd, r.value); break;
      default: failure = errno_text("execve " + v.argv_s[0], r.value); break;
    }
  }
  close_fd(p[0]);
  (void)wait_for(mid);
  if (failure) return std::unexpected(*failure);
  if (!started) return std::unexpected(std::string("fork: the helper process ended without a report"));
  return *started;
}

}  // namespace platform::process
