/*
 * Checks the handoff helpers: the marker names, editing an environment list, comparing paths,
 * reading an install path from a plugin manifest, finding that manifest through environment
 * variables, and deciding whether handoff_available names an executable. install() builds a
 * manifest and a candidate file under a temporary home, and handoff_available is then judged
 * against that setup. The last test runs /bin/sh through spawn_and_wait_inherit_stdio to observe
 * the child's environment, output stream and exit codes.
 */
#include "common/handoff.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::handoff;
using vell_test::ScopedEnv;
using vell_test::ScopedHome;
using vell_test::TempDir;
using vell_test::TempHome;

namespace {

TEST(Markers, NamesAndEnvironmentEntries) {
  EXPECT_EQ(WRAPPER_HANDOFF_ENV, "ZAM_WRAPPER_HANDOFF");
  EXPECT_EQ(UNDER_WRAPPER_ENV, "VELL_UNDER_WRAPPER");
  EXPECT_EQ(HANDOFF_CHILD_ENV, "VELL_HANDOFF_CHILD");
  EXPECT_EQ(TRAMPOLINE_GUARD_ENV, "ZAM_TRAMPOLINE_GUARD");

  // The keys compare exactly and case-sensitively as whole strings, so "PATH" does not match
  // "Path", and "A" does not match its extension "AB".
  EXPECT_TRUE(env_key_eq("PATH", "PATH"));
  EXPECT_FALSE(env_key_eq("PATH", "Path"));
  EXPECT_FALSE(env_key_eq("A", "AB"));

  // set_env_entry drops every entry whose key is exactly "A" and keeps the others in order. It
  // then appends the new pair at the end, and "a" survives because the keys differ in case.
  EnvList env = {{"A", "0"}, {"B", "1"}, {"A", "2"}, {"a", "3"}};
  set_env_entry(env, "A", "1");
  EXPECT_EQ(env, (EnvList{{"B", "1"}, {"a", "3"}, {"A", "1"}}));

  // The marker is already "0" in the process environment. The loop checks that env_with_marker
  // leaves exactly one entry for it, with value "1", and still copies unrelated variables.
  ScopedEnv old("VELL_UNDER_WRAPPER", "0"), kept("VELL_TEST_KEPT", "yes");
  auto marked = env_with_marker(UNDER_WRAPPER_ENV);
  int markers = 0;
  bool other = false;
  for (const auto& [k, v] : marked) {
    if (k == "VELL_UNDER_WRAPPER") {
      ++markers;
      EXPECT_EQ(v, "1");
    }
    other = other || (k == "VELL_TEST_KEPT" && v == "yes");
  }
  EXPECT_EQ(markers, 1);
  EXPECT_TRUE(other);
}

TEST(SameFile, EqualPathsOrOneCanonicalFile) {
  TempDir t;
  fs::path file = t.path() / "vell";
  vell_test::write_file(file, "x");
  fs::create_symlink(file, t.path() / "link");
  fs::create_directories(t.path() / "sub");
  // The nonexistent paths show a path-text comparison: doubled separators, "." and a trailing
  // slash still compare equal, while a case change or a different folder does not. The real-file
  // cases show that "..", "." and a symlink reach the same file, while a folder or a missing path
  // does not.
  struct Case {
    fs::path a, b;
    bool same;
  } cases[] = {
      {"/some/path/vell.exe", "/some/path/vell.exe", true},
      {"/some/path/vell.exe", "/some//path/./vell.exe", true},
      {"/some/path/vell.exe", "/some/path/vell.exe/", true},
      {"/some/path/vell.exe", "/some/Path/vell.exe", false},
      {"/nonexistent/a/vell.exe", "/nonexistent/b/vell.exe", false},
      {file, t.path() / "." / "vell", true},
      {file, t.path() / "sub" / ".." / "vell", true},
      {file, t.path() / "link", true},
      {file, t.path() / "sub", false},
      {file, t.path() / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The first element of the plugin's array wins. Every other shape gives nullopt rather than an
// error: an empty array, another plugin key, a non-object "plugins", an object instead of an
// array, a missing or non-string installPath, a bare string element, or a top-level array.
TEST(Manifest, InstallPathOfTheFirstEntry) {
  struct Case {
    const char* text;
    std::optional<std::string> expect;
  } cases[] = {
      {R"({"version":2,"plugins":{"zam@morvale":[{"installPath":"/path/to/zam","version":"1.8.5"}]}})",
       "/path/to/zam"},
      {R"({"plugins":{"zam@morvale":[{"installPath":"/first"},{"installPath":"/second"}]}})", "/first"},
      {R"({"plugins":{"zam@morvale":[]}})", std::nullopt},
      {R"({"plugins":{"other@mp":[{"installPath":"/path/to/zam"}]}})", std::nullopt},
      {R"({"plugins":"not an object"})", std::nullopt},
      {R"({"plugins":{"zam@morvale":[{"version":"1.8.5"}]}})", std::nullopt},
      {R"({"plugins":{"zam@morvale":{"installPath":"/path/to/zam"}}})", std::nullopt},
      {R"({"plugins":{"zam@morvale":[{"installPath":42}]}})", std::nullopt},
      {R"({"plugins":{"zam@morvale":["/path/to/zam"]}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install_path_from_manifest(nlohmann::json::parse(c.text)), c.expect) << c.text;
}

TEST(Manifest, LivesInClaudeCodesConfigFolder) {
  TempDir t;
  {
    // When the config-folder variable is set, it wins over HOME, and the manifest is
    // plugins/installed_plugins.json inside it.
    ScopedEnv c("CLAUDE_CONFIG_DIR", (t.path() / "cfg").string()), h("HOME", "/h");
    EXPECT_EQ(installed_plugins_manifest_path(), t.path() / "cfg" / "plugins" / "installed_plugins.json");
  }
  {
    // An empty config-folder variable counts as unset. USERPROFILE is removed, so the path is
    // built under HOME.
    ScopedEnv c("CLAUDE_CONFIG_DIR", ""), p("USERPROFILE", std::nullopt), h("HOME", "/h");
    EXPECT_EQ(installed_plugins_manifest_path(), fs::path("/h/.claude/plugins/installed_plugins.json"));
  }
  {
    // With no variable to build a path from, there is no manifest path, and handoff_available
    // reports nothing instead of failing.
    ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt), p("USERPROFILE", std::nullopt), h("HOME", std::nullopt);
    EXPECT_FALSE(installed_plugins_manifest_path());
    EXPECT_FALSE(handoff_available());
  }
}

// Each kind produces one shape of file at the candidate path. HandoffAvailable expects only Good
// to be accepted.
enum class Candidate { Good, GroupWritable, OthersWritable, NotExecutable, Symlink, Folder, Missing };

// A manifest naming install_path, and a candidate executable of the running
// program's file name in that folder.
void install(const TempHome& home, const std::string& install_path, Candidate kind) {
  fs::path manifest = home.claude() / "plugins" / "installed_plugins.json";
  fs::create_directories(manifest.parent_path());
  // The manifest has a single plugin entry whose installPath is install_path, in the array shape
  // that install_path_from_manifest reads.
  nlohmann::json j = {{"version", 2}, {"plugins", {{"zam@morvale", {{{"installPath", install_path}}}}}}};
  vell_test::write_file(manifest, j.dump());
  fs::path folder(install_path);
  fs::create_directories(folder);
  // The candidate carries the running test binary's file name, so the lookup searches for a file
  // named like the current executable.
  fs::path exe = folder / platform::env::current_exe().filename();
  auto file = [&](const fs::path& p, fs::perms mode) {
    vell_test::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  };
  // The mode is 0755: the owner has read, write and execute, and group and others have read and
  // execute. Each rejected kind differs from this by one property.
  const auto rwx_rx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  switch (kind) {
    case Candidate::Good: file(exe, rwx_rx); break;
    case Candidate::GroupWritable: file(exe, rwx_rx | fs::perms::group_write); break;
    case Candidate::OthersWritable: file(exe, rwx_rx | fs::perms::others_write); break;
    case Candidate::NotExecutable: file(exe, fs::perms::owner_read | fs::perms::owner_write); break;
    // The link points to a good file, so only the link itself is what the check rejects.
    case Candidate::Symlink:
      file(home.root() / "elsewhere", rwx_rx);
      fs::create_symlink(home.root() / "elsewhere", exe);
      break;
    case Candidate::Folder: fs::create_directories(exe); break;
    case Candidate::Missing: break;
  }
}

// The cases put the cut between 1.10.5 and 1.10.6. The parts compare as numbers, so 1.9.99 is
// rejected because 9 < 10, even though it sorts after 1.10 as text. "latest" and the two-part
// "1.11" are rejected as well.
TEST(HandoffAvailable, OnlyAStrictlyNewerOwnerOnlyWritableRegularFile) {
  struct Case {
    const char* version;
    Candidate kind;
    bool taken;
  } cases[] = {
      {"1.11.0", Candidate::Good, true},
      {"1.10.6", Candidate::Good, true},
      {"2.0.0", Candidate::Good, true},
      {"1.10.5", Candidate::Good, false},
      {"1.10.4", Candidate::Good, false},
      {"1.9.99", Candidate::Good, false},
      {"0.99.0", Candidate::Good, false},
      {"latest", Candidate::Good, false},
      {"1.11", Candidate::Good, false},
      {"1.11.0", Candidate::GroupWritable, false},
      {"1.11.0", Candidate::OthersWritable, false},
      {"1.11.0", Candidate::NotExecutable, false},
      {"1.11.0", Candidate::Symlink, false},
      {"1.11.0", Candidate::Folder, false},
      {"1.11.0", Candidate::Missing, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh home, so a manifest or candidate from an earlier case cannot affect
    // the next.
    TempHome home;
    ScopedHome scope(home);
    fs::path folder = home.root() / "cache" / "zam" / c.version;
    install(home, folder.string(), c.kind);
    auto got = handoff_available();
    if (c.taken) EXPECT_EQ(got, folder / platform::env::current_exe().filename()) << c.version;
    else EXPECT_FALSE(got) << c.version << " kind " << static_cast<int>(c.kind);
  }
}

TEST(HandoffAvailable, TrailingSlashAndBrokenManifests) {
  TempHome home;
  ScopedHome scope(home);
  fs::path folder = home.root() / "cache" / "zam" / "1.11.0";
  // An installPath ending in a slash still resolves to the same candidate file.
  install(home, folder.string() + "/", Candidate::Good);
  EXPECT_EQ(handoff_available(), folder / platform::env::current_exe().filename());

  fs::path manifest = home.claude() / "plugins" / "installed_plugins.json";
  // Unparseable text, an empty entry list and an empty installPath each give nothing rather than
  // an error.
  for (const char* broken : {"not json", R"({"plugins":{"zam@morvale":[]}})", R"({"plugins":{"zam@morvale":[{"installPath":""}]}})"}) {
    vell_test::write_file(manifest, broken);
    EXPECT_FALSE(handoff_available()) << broken;
  }
  fs::remove(manifest);
  EXPECT_FALSE(handoff_available());
}

TEST(SpawnInheritStdio, OwnEnvironmentPlusOverridesAndOwnStreams) {
  ScopedEnv a("VELL_TEST_A", "0"), b("VELL_TEST_B", "kept");
  // Records where our stdout points, so the child can compare its own fd 1 against it and prove
  // the stream was inherited.
  std::string our_stdout = fs::read_symlink("/proc/self/fd/1").string();
  // The script passes only if the override A=1 replaced the inherited A=0 rather than adding a
  // duplicate, B was inherited, C was added, and fd 1 matches. "sh" fills $0 and our_stdout
  // becomes $1. Exit code 7 shows the returned value is the child's own.
  auto r = spawn_and_wait_inherit_stdio(
      "/bin/sh",
      {"-c",
       "test \"$VELL_TEST_A\" = 1 && test \"$VELL_TEST_B\" = kept && test \"$VELL_TEST_C\" = new && "
       "test \"$(env | grep -c '^VELL_TEST_A=')\" = 1 && test \"$(readlink /proc/$$/fd/1)\" = \"$1\" && exit 7",
       "sh", our_stdout},
      {{"VELL_TEST_A", "1"}, {"VELL_TEST_C", "new"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);

  // A child killed by a signal reports 128 plus the signal number, for example 128 + 9 = 137 for
  // SIGKILL.
  EXPECT_EQ(spawn_and_wait_inherit_stdio("/bin/sh", {"-c", "kill -KILL $$"}, {}).value_or(-1), 128 + SIGKILL);
  // A failed start is an error whose text names the program path.
  auto missing = spawn_and_wait_inherit_stdio("/nonexistent/vell", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/vell"), std::string::npos);
}

}  // namespace
