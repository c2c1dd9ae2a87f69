/*
 * Unit tests for the vellery data-home helpers. They cover how the data root is chosen from
 * environment variables and created with owner-only permissions, and how folder and file paths are
 * built under it, including which perch ids can name a folder. They also cover atomic writes under
 * concurrent writers, path normalisation and encoding, the commune cursor, and listing, liveness
 * and soft stopping of perch folders. Most tests point ZAM_HOME at a fresh TempDir, so every
 * derived path lands under that temporary root.
 */
#include "common/vellery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/fatal.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::vellery;
using vell_test::ScopedEnv;
using vell_test::TempDir;

namespace {

// One resolution scenario for the four variables. A nullopt leaves the variable unset, an empty
// string sets it empty, and any other value is a path relative to the temp root.
struct EnvCase {
  const char* name;
  std::optional<std::string> zam, local, profile, home;
  std::string expect;  // relative to the temp root; "" means a fatal stop
};

// Checks the lookup order. ZAM_HOME is used as is, then LOCALAPPDATA plus zam, then USERPROFILE
// plus AppData/Local/zam, then HOME plus .local/share/zam. An empty value is skipped like an unset
// one: with ZAM_HOME empty and LOCALAPPDATA set to L, the result is <root>/L/zam.
TEST(DataHome, ResolvesFromTheEnvironmentAndCreatesIt) {
  const EnvCase cases[] = {
      {"zam home wins", "Z/data", "L", "P", "H", "Z/data"},
      {"empty zam home falls through", "", "L", std::nullopt, "H", "L/zam"},
      {"local app data", std::nullopt, "L", "P", "H", "L/zam"},
      {"user profile", std::nullopt, std::nullopt, "P", "H", "P/AppData/Local/zam"},
      {"empty local app data", std::nullopt, "", "P", "H", "P/AppData/Local/zam"},
      {"plain posix home", std::nullopt, std::nullopt, std::nullopt, "H", "H/.local/share/zam"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Prefixes the temp root so the resolved folder is created inside the test's scratch area.
    // Unset and empty values pass through unchanged so the empty-means-skip cases stay empty.
    auto in = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v || v->empty()) return v;
      return (t.path() / *v).string();
    };
    // All four variables are set or unset explicitly, so the host's own environment cannot pick
    // the branch.
    ScopedEnv a("ZAM_HOME", in(c.zam)), b("LOCALAPPDATA", in(c.local)), d("USERPROFILE", in(c.profile)),
        e("HOME", in(c.home));
    // An empty expectation means no variable gives a usable path, and zam_home must throw
    // FatalError instead of returning.
    if (c.expect.empty()) {
      EXPECT_THROW(zam_home(), common::FatalError);
      continue;
    }
    fs::path got = zam_home();
    EXPECT_EQ(got, t.path() / c.expect);
    EXPECT_TRUE(fs::is_directory(got));
    // Masks to the permission bits and requires exactly owner read, write and execute, with
    // nothing for group or others.
    EXPECT_EQ(fs::status(got).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(DataHome, FolderGettersAndPerchPaths) {
  TempDir t;
  ScopedEnv z("ZAM_HOME", t.path().string());
  EXPECT_EQ(bin_dir(), t.path() / "bin");
  // bin_dir creates its folder as a side effect.
  EXPECT_TRUE(fs::is_directory(t.path() / "bin"));
  EXPECT_EQ(psyche_dir(), t.path() / "psyches" / "tracked");
  EXPECT_EQ(status_dir(), t.path() / "status");
  EXPECT_EQ(pulse_dir(), t.path() / "pulses");
  EXPECT_EQ(*perch_dir("alpha"), t.path() / "vellery" / "alpha");
  // perch_dir only computes the path and never creates the folder.
  EXPECT_FALSE(fs::exists(t.path() / "vellery" / "alpha"));
  EXPECT_EQ(*last_commune_epoch_path("a"), t.path() / "vellery" / "a" / ".last-commune-epoch");
  // The epoch number is embedded verbatim in the file name under the tracked psyches folder.
  EXPECT_EQ(echo_input_path(1713600000), t.path() / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
}

TEST(DataHome, PerchIdsThatCannotNameOneFolderGetNoPath) {
  TempDir t;
  ScopedEnv z("ZAM_HOME", t.path().string());
  // Refused ids include the empty id, the dot names, either slash, a colon, a space, a traversal
  // prefix and non-ASCII bytes. Each would name no folder or more than one. info_file applies the
  // same rule.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a b", "../x", "caf\xC3\xA9"}) {
    EXPECT_FALSE(perch_dir(bad)) << bad;
    EXPECT_FALSE(info_file(bad)) << bad;
  }
  // A 71-character id is accepted and a 72-character one refused, so the length cap sits between
  // them.
  std::string longest(64, 'x');
  EXPECT_TRUE(perch_dir(longest + "-psyche"));
  EXPECT_FALSE(perch_dir(longest + "-psyche1"));
}

TEST(DataHome, CommuneCursor) {
  TempDir t;
  ScopedEnv z("ZAM_HOME", t.path().string());
  // Writing the cursor for a perch whose folder is missing does nothing and does not create the
  // folder.
  write_last_commune_epoch("nofolder", 5);
  EXPECT_FALSE(fs::exists(t.path() / "vellery" / "nofolder"));
  fs::create_directories(*perch_dir("testagent"));
  write_last_commune_epoch("testagent", 1713600000);
  EXPECT_EQ(vell_test::read_file(*last_commune_epoch_path("testagent")), "1713600000");
  // The value is stored as plain decimal text with its sign and no trailing newline.
  write_last_commune_epoch("testagent", -3);
  EXPECT_EQ(vell_test::read_file(*last_commune_epoch_path("testagent")), "-3");
}

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "cursor";
  ASSERT_TRUE(atomic_write_string(target, "123"));
  ASSERT_TRUE(atomic_write_string(target, "456"));
  EXPECT_EQ(vell_test::read_file(target), "456");
  std::size_t n = 0;
  // Exactly one entry shows that the replace left no temporary file beside the target.
  for (auto& e : fs::directory_iterator(t.path())) (void)e, ++n;
  EXPECT_EQ(n, 1u);
  // A missing parent folder makes the write report failure rather than create the folder.
  EXPECT_FALSE(atomic_write_string(t.path() / "missing" / "x", "1"));
}

// The two texts differ in length, so any torn, partial or interleaved read shows up as matching
// neither.
TEST(AtomicWrite, ConcurrentWritersAlwaysLeaveOneWholeText) {
  TempDir t;
  auto target = t.path() / "shared.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(atomic_write_string(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    // Reads continuously until both writers have finished, counting every read that is neither
    // whole text.
    while (!stop) {
      auto s = vell_test::read_file(target);
      if (s != a && s != b) ++bad;
    }
  });
  std::thread w1([&] {
    // A failing ASSERT_TRUE here only returns from the lambda. The thread still ends and join
    // proceeds.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(atomic_write_string(target, a));
  });
  std::thread w2([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(atomic_write_string(target, b));
  });
  w1.join();
  w2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(t.path())) (void)e, ++n;
  // Even with two writers racing, no temporary file survives once both are done.
  EXPECT_EQ(n, 1u);
}

TEST(Paths, ForwardSlashAndProjectEncoding) {
  EXPECT_EQ(to_forward_slash("/repo/foo"), "/repo/foo");
  EXPECT_EQ(to_forward_slash("C:\\Users\\me"), "C:/Users/me");
  // The extended-length prefix is stripped as well as the backslashes converted.
  EXPECT_EQ(to_forward_slash("\\\\?\\C:\\x\\y"), "C:/x/y");
  // Each character that is not a letter or digit becomes a dash, so "C:\" turns into "C--" and "_"
  // and "." become single dashes.
  EXPECT_EQ(encode_project_path("C:\\Users\\me\\my_proj.v2"), "C--Users-me-my-proj-v2");
  // The two-byte non-ASCII tail yields a single dash, so encoding replaces characters rather than
  // bytes.
  EXPECT_EQ(encode_project_path("/home/a b/caf\xC3\xA9"), "-home-a-b-caf-");
}

TEST(Paths, ClaudeProjectsRoot) {
  TempDir t;
  {
    // USERPROFILE is unset in every block so that only the variables set in that block can choose
    // the result.
    ScopedEnv c("CLAUDE_CONFIG_DIR", "/cfg"), p("USERPROFILE", std::nullopt);
    EXPECT_EQ(claude_projects_root(), fs::path("/cfg/projects"));
  }
  {
    // An empty config-dir variable is skipped, and the root falls back to HOME plus
    // .claude/projects.
    ScopedEnv c("CLAUDE_CONFIG_DIR", ""), p("USERPROFILE", std::nullopt), h("HOME", "/h");
    EXPECT_EQ(claude_projects_root(), fs::path("/h/.claude/projects"));
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt), p("USERPROFILE", std::nullopt), h("HOME", std::nullopt);
    // With neither the config-dir variable nor a home variable set, the lookup throws FatalError.
    EXPECT_THROW(claude_projects_root(), common::FatalError);
  }
}

TEST(Generators, SessionIdAndClock) {
  auto id = generate_session_id();
  // find returns the first dash, so everything after it must be exactly the decimal process id.
  auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(id.substr(dash + 1), std::to_string(::getpid()));
  EXPECT_GT(now_epoch_secs(), 1700000000);
}

}  // namespace

// ---- perch folders as wholes

#include <map>
#include <set>
#include <unistd.h>

namespace {

using common::types::InfoJson;
using common::types::PerchState;

// Builds a listener record and then overwrites its pid. PidValue takes either a number or text, as
// the callers below use both.
InfoJson record(const std::string& id, common::types::PidValue pid) {
  auto r = InfoJson::create(id, "listen", 0, "", PerchState::Listener, std::nullopt, std::nullopt);
  r.pid = std::move(pid);
  return r;
}

// Lays out one perch: the folder, its info record, and an empty ready marker only when ready is
// true.
void put_perch(const std::string& id, common::types::PidValue pid, bool ready) {
  fs::create_directories(*perch_dir(id));
  ASSERT_TRUE(common::types::write_info(*info_file(id), record(id, std::move(pid))));
  if (ready) vell_test::write_file(*ready_file(id), "");
}

// Only subfolders with a parseable info record are listed, keyed by folder name. Invalid JSON, a
// folder without a record, plain files in the vellery root and a folder whose name is not UTF-8
// are all skipped.
TEST(PerchFolders, EnumerateListsFoldersWithReadableRecordsUnderTheirFolderNames) {
  TempDir t;
  ScopedEnv z("ZAM_HOME", t.path().string());
  auto self = static_cast<std::uint32_t>(::getpid());
  put_perch("alpha", self, true);
  put_perch("beta", self, false);
  // The record's own id does not name the perch; the folder does.
  fs::create_directories(*perch_dir("renamed"));
  ASSERT_TRUE(common::types::write_info(*info_file("renamed"), record("original", "BUSY")));
  fs::create_directories(*perch_dir("bad"));
  vell_test::write_file(*info_file("bad"), "{not valid json");
  fs::create_directories(*perch_dir("empty"));
  vell_test::write_file(vellery_dir() / ".session-cache", "{}");
  vell_test::write_file(vellery_dir() / "info.json", record("file", self).to_json());
  fs::path not_utf8 = vellery_dir() / "caf\xE9";
  fs::create_directories(not_utf8);
  vell_test::write_file(not_utf8 / "info.json", record("x", self).to_json());

  std::map<std::string, std::string> got;
  for (const auto& [id, info] : enumerate_perches()) got[id] = info.vell_id;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"alpha", "alpha"}, {"beta", "beta"}, {"renamed", "original"}}));
}

// Online requires a ready marker, a parseable record and a pid that is either a live process
// number or any text, even empty. A zero pid counts as offline, and ids that cannot name a folder
// are false.
TEST(PerchFolders, OnlineNeedsReadyARecordAndALiveOrTextPid) {
  TempDir t;
  ScopedEnv z("ZAM_HOME", t.path().string());
  put_perch("alive", static_cast<std::uint32_t>(::getpid()), true);
  put_perch("noready", static_cast<std::uint32_t>(::getpid()), false);
  // The largest 32-bit value, taken to name no running process.
  put_perch("dead", 4294967295u, true);
  put_perch("zero", 0u, true);
  put_perch("busy", "BUSY", true);
  put_perch("emptytext", "", true);
  fs::create_directories(*perch_dir("bad"));
  vell_test::write_file(*info_file("bad"), "{not valid json");
  vell_test::write_file(*ready_file("bad"), "");

  const std::pair<const char*, bool> cases[] = {
      {"alive", true},     {"busy", true},  {"emptytext", true},   {"noready", false}, {"dead", false},
      {"zero", false},     {"bad", false},  {"nonexistent", false}, {"../alive", false},
  };
  for (const auto& [id, online] : cases) EXPECT_EQ(is_perch_online(id), online) << id;
}

// A worker id ends in "-w" plus one or more digits after a non-empty prefix. The match is
// case-sensitive, and only the first "-w" is considered, so "foo-wx-w1" is refused.
TEST(PerchFolders, WorkerIds) {
  const std::pair<const char*, bool> cases[] = {
      {"foo-w1", true},       {"bar-w42", true},    {"agent-w0", true},    {"a-b-w7", true},
      {"plain", false},       {"my-widget", false}, {"foo-psyche", false}, {"w1", false},
      {"-w1", false},         {"foo-w", false},     {"foo-W1", false},     {"foo-w1x", false},
      {"foo-wx-w1", false},   // only the first marker counts
      {"", false},
  };
  for (const auto& [id, worker] : cases) EXPECT_EQ(is_worker_perch(id), worker) << id;
}

// A soft stop deletes the ready, poison, idle-ready and has-messages markers plus inbox files
// whose extension is exactly lowercase ".msg". The record, spool, cursor, wrapper state and other
// files stay. ".msg" alone is kept because it is a dot-name with no extension.
TEST(PerchFolders, SoftStopRemovesMarkersAndMsgFilesAndKeepsTheRest) {
  TempDir t;
  fs::path p = t.path() / "perch";
  fs::create_directories(p / "inbox");
  for (const char* f : {"info.json", "ready", "poison", ".idle-ready", ".has-messages", "spool.db",
                        ".last-commune-epoch", "wrapper-state.json", ".more-done"})
    vell_test::write_file(p / f, "x");
  for (const char* f : {"a.msg", "b.txt", "c.MSG", ".msg", "d.msg.bak"}) vell_test::write_file(p / "inbox" / f, "x");

  soft_stop_perch(p);

  std::set<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(t.path())) left.insert(fs::relative(e.path(), t.path()).string());
  EXPECT_EQ(left, (std::set<std::string>{"perch", "perch/info.json", "perch/spool.db", "perch/.last-commune-epoch",
                                         "perch/wrapper-state.json", "perch/.more-done", "perch/inbox",
                                         "perch/inbox/b.txt", "perch/inbox/c.MSG", "perch/inbox/.msg",
                                         "perch/inbox/d.msg.bak"}));
}

// A folder with no markers and a path that does not exist both return without error, and the
// missing path is not created.
TEST(PerchFolders, SoftStopOfABareOrMissingFolderIsQuiet) {
  TempDir t;
  fs::create_directories(t.path() / "bare");
  vell_test::write_file(t.path() / "bare" / "info.json", "{}");
  soft_stop_perch(t.path() / "bare");
  EXPECT_TRUE(fs::exists(t.path() / "bare" / "info.json"));
  soft_stop_perch(t.path() / "missing");
  EXPECT_FALSE(fs::exists(t.path() / "missing"));
}

}  // namespace
