/*
 * Tests the process layer: single_process_id and read_process against the process table, and
 * starting programs with Child::spawn, spawn_and_wait and spawn_detached. Each start takes a
 * SpawnOptions holding the program, arguments, the exact environment, a working folder and a Stdio
 * mode per stream. A Child exposes its pipe ends and wait, and ends its process when destroyed. A
 * death by signal is reported as 128 plus the signal number. The checks read /proc, so they rely
 * on Linux.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace platform::process;
using vell_test::TempDir;

namespace {

// Reads until end of file or a real error, retrying a read cut short by a signal. It blocks until
// every writer of the pipe has closed its end.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return out;
}

// Runs the script with /bin/sh -c and "sh" as $0, so extra arguments arrive as $1, $2 and onward.
// The environment holds only PATH.
SpawnOptions sh(std::string script, std::vector<std::string> extra = {}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script), "sh"};
  for (auto& e : extra) o.args.push_back(std::move(e));
  o.env = {{"PATH", "/usr/bin:/bin"}};
  return o;
}

// Only ids from 1 to INT32_MAX name a single process. Zero and negatives are refused because kill
// reads them as groups or all processes. Larger values are refused because they wrap to a negative
// pid_t; for example, UINT32_MAX becomes -1.
TEST(ProcessTable, SingleProcessIds) {
  struct Case {
    std::int64_t pid;
    std::optional<std::int32_t> expect;
  } cases[] = {
      {0, std::nullopt},
      {-1, std::nullopt},
      {-42, std::nullopt},
      {1, 1},
      {INT32_MAX, INT32_MAX},
      {std::int64_t{INT32_MAX} + 1, std::nullopt},
      {std::int64_t{UINT32_MAX}, std::nullopt},  // would be kill(-1, ...)
      {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(single_process_id(c.pid), c.expect) << c.pid;
}

// The running test reads its own state as R. A copy of sleep whose name holds ")" and blanks
// checks that the name comes back whole and the parent field still lines up.
TEST(ProcessTable, ReadsParentStateAndName) {
  auto self = read_process(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->state, 'R');

  // A name holding ")" and blanks must not shift the fields after it.
  TempDir t;
  fs::path odd = t.path() / "x) (y z";
  fs::copy_file("/bin/sleep", odd);
  SpawnOptions o;
  o.program = odd;
  o.args = {"30"};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto entry = read_process(child->pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->parent, ::getpid());
  EXPECT_EQ(entry->name, "x) (y z");

  EXPECT_FALSE(read_process(0));
  EXPECT_FALSE(read_process(-1));
  EXPECT_FALSE(read_process(std::int64_t{UINT32_MAX}));
}

TEST(Spawn, ExitCodesAndFailures) {
  struct Case {
    const char* script;
    int expect;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$; sleep 5", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto r = spawn_and_wait(sh(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expect) << c.script;
  }

  // A program that cannot be started yields an error naming posix_spawn and the path, not an exit
  // code.
  SpawnOptions missing;
  missing.program = "/nonexistent/vell";
  auto r = spawn_and_wait(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("posix_spawn /nonexistent/vell"), std::string::npos) << r.error();
}

TEST(Spawn, ArgumentsEnvironmentAndFolderReachTheChildAsGiven) {
  TempDir t;
  SpawnOptions o;
  o.program = "/bin/sh";
  // Arguments go to the program untouched: no shell splits or expands them.
  o.args = {"-c", "printf '%s|' \"$1\" \"$2\" \"$(pwd)\"", "sh", "a b", "$HOME;`x`"};
  // $(pwd) in the child prints this folder, so cwd is applied before the program runs.
  o.cwd = t.path();
  o.stdout_mode = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_to_end(child->stdout_fd()), "a b|$HOME;`x`|" + t.path().string() + "|");
  EXPECT_EQ(child->wait().value_or(-1), 0);

  // The environment is exactly the given one, in its order.
  SpawnOptions e;
  e.program = "/usr/bin/env";
  e.env = {{"ZED", "last=first"}, {"ALPHA", ""}, {"PATH", "/usr/bin:/bin"}};
  e.stdout_mode = Stdio::Pipe;
  auto env = Child::spawn(e);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(read_to_end(env->stdout_fd()), "ZED=last=first\nALPHA=\nPATH=/usr/bin:/bin\n");
  EXPECT_EQ(env->wait().value_or(-1), 0);
}

// cat copies stdin until close_stdin gives it end of file, after which read x fails. Closing stdin
// before reading stdout matters, because cat would otherwise wait forever and the reads below
// would hang.
TEST(Spawn, PipesAndNullStreams) {
  SpawnOptions o = sh("cat; echo err >&2; read x || echo no-input-left");
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
  child->close_stdin();
  EXPECT_EQ(read_to_end(child->stdout_fd()), "hello\nno-input-left\n");
  EXPECT_EQ(read_to_end(child->stderr_fd()), "err\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
  EXPECT_EQ(child->wait().value_or(-1), 0);  // the status is kept

  // Null mode ties the stream to /dev/null, which is checked through the child's own /proc fd
  // links.
  SpawnOptions n = sh("test \"$(readlink /proc/$$/fd/0)\" = /dev/null && test \"$(readlink /proc/$$/fd/2)\" = /dev/null");
  n.stdin_mode = Stdio::Null;
  n.stderr_mode = Stdio::Null;
  EXPECT_EQ(spawn_and_wait(n).value_or(-1), 0);
}

TEST(Spawn, ChildStartsCleanOfTheCallersDescriptorsAndSignalSettings) {
  // A descriptor left open without close-on-exec does not leak.
  int leaked = ::fcntl(0, F_DUPFD, 50);
  ASSERT_GE(leaked, 50);
  std::string fd = std::to_string(leaked);
  auto r = spawn_and_wait(sh("test -e /proc/$$/fd/" + fd + " && exit 1; exit 0"));
  ::close(leaked);
  EXPECT_EQ(r.value_or(-1), 0);

  // An ignored or blocked SIGTERM in the caller does not carry over: a
  // child asked to end with SIGTERM ends.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // The old handler and mask are put back right after this run, so later tests see the caller's
  // usual SIGTERM handling.
  auto t = spawn_and_wait(sh("kill -TERM $$; sleep 5"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(t.value_or(-1), 128 + SIGTERM);
}

// Leaving the scope destroys the Child, which must both kill and reap the process. Afterwards the
// pid is not alive and waitpid finds no such child.
TEST(Spawn, ADroppedChildIsKilledAndReaped) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  std::int64_t pid = -1;
  {
    auto child = Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_TRUE(is_alive(pid));
  }
  EXPECT_FALSE(is_alive(pid));
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
}

// spawn_detached gives the child its own session with all three streams on /dev/null, even when
// Pipe is requested, and the returned pid is not a child of the caller. The script writes to a
// .tmp name and renames it, so the report appears only once complete.
TEST(SpawnDetached, RunsInItsOwnSessionWithNullStreamsAndIsNotOurChild) {
  TempDir t;
  fs::path report = t.path() / "report";
  SpawnOptions o = sh(
      "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
      "{ echo $$; echo \"$s\"; pwd; echo \"$MARK\"; "
      "cat /proc/$$/stat; } > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
      {report.string()});
  o.env.emplace_back("MARK", "1");
  o.cwd = t.path();
  o.stdout_mode = Stdio::Pipe;  // not used by a detached start
  auto pid = spawn_detached(o);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(vell_test::eventually([&] { return fs::exists(report); }));

  std::istringstream in(vell_test::read_file(report));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::to_string(*pid));
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "/dev/null");
  EXPECT_EQ(lines[4], t.path().string());
  EXPECT_EQ(lines[5], "1");
  // Fields after the name: state, parent, group, session.
  std::istringstream stat(lines[6].substr(lines[6].rfind(')') + 1));
  char state;
  long parent, group, session;
  stat >> state >> parent >> group >> session;
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
}

// A missing program and a missing folder come back as errors naming the failing call, execve or
// chdir, and the path, instead of a pid.
TEST(SpawnDetached, StartFailuresAreReported) {
  SpawnOptions missing;
  missing.program = "/nonexistent/vell";
  auto r = spawn_detached(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("execve /nonexistent/vell"), std::string::npos) << r.error();

  SpawnOptions bad_dir = sh("exit 0");
  bad_dir.cwd = "/nonexistent/folder";
  auto d = spawn_detached(bad_dir);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("chdir /nonexistent/folder"), std::string::npos) << d.error();
}

}  // namespace
