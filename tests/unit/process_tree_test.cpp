/*
 * Tests process helpers from common::types. They cover the walk up parent links to the nearest
 * ancestor whose name matches, liveness checks, kill_process and the ids it refuses, and reading
 * pid and parent pid from a perch's info.json. The walk is first run on made-up tables through a
 * lookup callback. It is then run for real by starting this test binary as a helper under a
 * script. Liveness and kill tests use real children from Child::spawn.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::types;
using platform::process::Child;
using platform::process::SpawnOptions;
using platform::process::Stdio;
using vell_test::TempDir;

namespace {

// Run with this variable set, the test binary is the helper of the
// ancestor test: it prints what get_parent_pid finds and ends at once.
constexpr const char* kReportParentEnv = "VELL_TEST_REPORT_PARENT";
// This runs during static initialisation, before any test starts. A binary started with the
// variable set only prints its report and ends. _Exit skips exit handlers and static destructors,
// which is why stdout is flushed first.
[[maybe_unused]] const bool report_parent_helper = [] {
  if (std::getenv(kReportParentEnv) == nullptr) return false;
  auto p = get_parent_pid();
  std::printf("%s\n", p ? std::to_string(*p).c_str() : "none");
  std::fflush(stdout);
  std::_Exit(0);
}();

// Stops at end of file, retries on EINTR, and stops on any other read error.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  return out;
}

// ---- the parent walk over made-up tables

struct WalkCase {
  const char* name;
  // Maps a pid to its ProcessLink of parent pid and name; a pid absent from the map has no entry.
  std::map<std::uint32_t, ProcessLink> table;
  std::optional<std::uint32_t> expect;
};

// A chain 100 -> 101 -> ... -> 100+n, the last named `top`, the others "sh".
std::map<std::uint32_t, ProcessLink> chain(int n, const char* top) {
  std::map<std::uint32_t, ProcessLink> t;
  for (int i = 0; i <= n; ++i) {
    auto pid = static_cast<std::uint32_t>(100 + i);
    // For example, n=2 gives 100 to 101, 101 to 102, and 102 (named top) to 1. The top therefore
    // sits n steps above 100, and pid 1 with parent 0 ends the chain.
    t[pid] = {i == n ? 1u : pid + 1, i == n ? top : "sh"};
  }
  t[1] = {0, "init"};
  return t;
}

// Starting from pid 100, the walk checks up to ten ancestors, nearest first, for a name that
// begins with the target in any case, and it ignores the start's own name. With no match, or on a
// loop, it falls back to the direct parent. With no entry for the start or a parent of 0, it gives
// nothing. For example, chain(10) finds 110 and chain(11) falls back to 101.
TEST(ParentWalk, FindsTheNearestClaudeAncestorElseTheDirectParent) {
  const WalkCase cases[] = {
      {"direct parent", {{100, {200, "vell"}}, {200, {1, "claude.exe"}}}, 200},
      {"grandparent, any case", {{100, {200, "vell"}}, {200, {300, "bash"}}, {300, {1, "Claude.exe"}}}, 300},
      {"prefix match", {{100, {200, "vell"}}, {200, {1, "CLAUDE-code.exe"}}}, 200},
      {"nearest wins", {{100, {200, "vell"}}, {200, {300, "claude"}}, {300, {1, "claude"}}}, 200},
      {"no match: direct parent", {{100, {200, "vell"}}, {200, {300, "claud"}}, {300, {1, "xclaude"}}}, 200},
      {"match 10 steps up", chain(10, "claude"), 110},
      {"match 11 steps up is too far", chain(11, "claude"), 101},
      {"own name never counts", {{100, {200, "claude"}}, {200, {1, "bash"}}}, 200},
      {"parent missing from the table", {{100, {200, "vell"}}}, 200},
      {"own entry missing", {{200, {1, "claude"}}}, std::nullopt},
      {"parent 0", {{100, {0, "vell"}}}, std::nullopt},
      {"loop", {{100, {200, "vell"}}, {200, {300, "a"}}, {300, {200, "b"}}}, 200},
      {"loop through self", {{100, {200, "vell"}}, {200, {100, "a"}}}, 200},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    auto got = find_claude_ancestor(100, [&](std::uint32_t pid) -> std::optional<ProcessLink> {
      ++lookups;
      auto it = c.table.find(pid);
      if (it == c.table.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.expect) << c.name;
    // The lookup count shows that the walk stays bounded, even on the looping tables.
    EXPECT_LT(lookups, 30) << c.name;
  }
}

// A shell script named claude runs the test binary as the helper, directly
// or through another shell; the helper's get_parent_pid is the script.
TEST(ParentWalk, FindsARealProcessNamedClaudeAmongTheAncestors) {
  TempDir t;
  fs::path claude = t.path() / "claude";
  // The script runs its arguments and exits with their status, so it stays alive as an ancestor of
  // the helper.
  vell_test::write_file(claude, "#!/bin/sh\n\"$@\"\nexit $?\n");
  fs::permissions(claude, fs::perms::owner_all);
  std::string helper = platform::env::current_exe().string();

  // The second way puts an extra shell between the script and the helper, making the match a
  // grandparent.
  const std::vector<std::string> ways[] = {
      {helper},
      {"/bin/sh", "-c", "\"$@\"; exit $?", "sh", helper},
  };
  for (const auto& way : ways) {
    SpawnOptions o;
    o.program = claude;
    o.args = way;
    // The helper inherits this process's environment plus the variable that triggers the report.
    o.env = platform::env::snapshot();
    o.env.emplace_back(kReportParentEnv, "1");
    o.stdout_mode = Stdio::Pipe;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    std::string out = read_to_end(child->stdout_fd());
    EXPECT_EQ(child->wait().value_or(-1), 0);
    // The reported pid must equal the script's pid, whether it is the direct parent or one shell
    // further up.
    EXPECT_EQ(out, std::to_string(child->pid()) + "\n") << way.size();
  }
}

// ---- liveness and stopping

SpawnOptions program(const char* path, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.program = path;
  o.args = std::move(args);
  return o;
}

// is_process_alive is true for a running process and false after reaping. It is also false for a
// zombie that has ended but not been waited on; eventually polls until the table shows state Z. Id
// 0 and ids from 2147483648 up are never alive.
TEST(ProcessAlive, LiveReapedAndZombieChildren) {
  auto live = Child::spawn(program("/bin/sleep", {"30"}));
  ASSERT_TRUE(live) << live.error();
  auto live_pid = static_cast<std::uint32_t>(live->pid());
  EXPECT_TRUE(is_process_alive(live_pid));

  auto reaped = Child::spawn(program("/bin/true"));
  ASSERT_TRUE(reaped) << reaped.error();
  auto reaped_pid = static_cast<std::uint32_t>(reaped->pid());
  ASSERT_EQ(reaped->wait().value_or(-1), 0);
  EXPECT_FALSE(is_process_alive(reaped_pid));

  // Ended but not reaped: still in the table, yet not alive.
  auto zombie = Child::spawn(program("/bin/true"));
  ASSERT_TRUE(zombie) << zombie.error();
  auto zombie_pid = static_cast<std::uint32_t>(zombie->pid());
  ASSERT_TRUE(vell_test::eventually([&] {
    auto e = platform::process::read_process(zombie_pid);
    return e && e->state == 'Z';
  }));
  EXPECT_FALSE(is_process_alive(zombie_pid));

  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));
  for (std::uint32_t never : {0u, 2147483648u, 4294967295u}) EXPECT_FALSE(is_process_alive(never)) << never;
}

// kill_process sends SIGTERM, which wait reports as 128 plus 15.
TEST(KillProcess, EndsAnotherProcessWithSigterm) {
  auto child = Child::spawn(program("/bin/sleep", {"30"}));
  ASSERT_TRUE(child) << child.error();
  kill_process(static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGTERM);
}

// The refused ids, called for real. A broken guard would signal this
// process, its group, or every process of the user, so the calls run in a
// new pid namespace where "every process" is only a canary beside them.
TEST(KillProcess, RefusesIdsThatNameNoSingleOtherProcess) {
  // The outer fork keeps unshare away from the test process. The new user namespace allows an
  // unprivileged run to create the pid namespace, and exit code 77 means this could not be done,
  // so the test is skipped.
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
    pid_t init = ::fork();  // pid 1 of the namespace
    if (init < 0) ::_exit(70);
    if (init == 0) {
      pid_t tester = ::fork();
      if (tester < 0) ::_exit(70);
      if (tester == 0) {
        if (::getpid() != 2) ::_exit(77);  // not in a fresh namespace after all
        ::setpgid(0, 0);  // kill(0, ...) would reach this group only
        // The canary shares the tester's group, so a refused id that reached the group, every
        // process or the tester would end it or the tester.
        pid_t canary = ::fork();
        if (canary == 0) {
          for (;;) ::pause();
        }
        const std::uint32_t refused[] = {0u, 2147483648u, 4294967295u,
                                         static_cast<std::uint32_t>(::getpid())};
        for (auto pid : refused) kill_process(pid);
        ::usleep(100 * 1000);
        // waitpid with WNOHANG returns 0 only while the canary is still running, which gives code
        // 0. A canary ended by any signal gives 1.
        int code = ::waitpid(canary, nullptr, WNOHANG) == 0 ? 0 : 1;
        ::kill(canary, SIGKILL);
        ::waitpid(canary, nullptr, 0);
        ::_exit(code);
      }
      // Each level passes its child's result upward and turns a death by signal into 128 plus the
      // signal number.
      int st = 0;
      ::waitpid(tester, &st, 0);
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    int st = 0;
    ::waitpid(init, &st, 0);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  int st = 0;
  ASSERT_EQ(::waitpid(outer, &st, 0), outer);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no pid namespace for the refused calls here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "a refused id was signalled (128 + 15 = 143 means this process)";
}

// ---- the pids of a perch record

TEST(PerchRecordPids, NumbersOnlyForPidAndTheParentRegardless) {
  // get_pid_from_info gives a value only when pid is a JSON number, so "BUSY" gives nothing while
  // parent_pid is still read. A missing parent_pid, malformed JSON or a missing file each give
  // nothing.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no info.json
    std::optional<std::uint32_t> pid, parent;
  } cases[] = {
      {"number pid and parent",
       R"({"vell_id":"a","started":"s","mode":"listen","pid":4242,"session_id":"","state":"live","parent_pid":77})",
       4242, 77},
      {"busy pid keeps the parent",
       R"({"vell_id":"a","started":"s","mode":"listen","pid":"BUSY","session_id":"","state":"live","parent_pid":77})",
       std::nullopt, 77},
      {"no parent",
       R"({"vell_id":"a","started":"s","mode":"listen","pid":5,"session_id":"","state":"listener"})", 5,
       std::nullopt},
      {"malformed", "{not valid json", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.text) vell_test::write_file(t.path() / "info.json", *c.text);
    EXPECT_EQ(get_pid_from_info(t.path()), c.pid) << c.name;
    EXPECT_EQ(get_parent_pid_from_info(t.path()), c.parent) << c.name;
  }
}

}  // namespace
