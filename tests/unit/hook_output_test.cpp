/*
 * Checks the lookups over perch folders in the vellery folder: listing self perches, matching by
 * our parent process id, matching by session id with a cache file, and rewriting a record's
 * session id. put() writes an info.json record and, by default, a ready file. Each test works in a
 * fresh temporary home, so listings start empty. Among equal matches the winner follows
 * directory-listing order, which listing_order reproduces.
 */
#include "common/hook_output.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/vellery.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::hook_output;
using common::types::InfoJson;
using common::types::PerchState;
using vell_test::ScopedHome;
using vell_test::TempHome;

namespace {

// vell_id defaults to the folder name. Passing a different one shows that lookups report the
// record's id rather than the folder name.
void put(const std::string& folder, PerchState state, bool ready = true,
         std::optional<std::uint32_t> parent_pid = std::nullopt, const std::string& session_id = "",
         const std::string& vell_id = "") {
  auto dir = *common::vellery::perch_dir(folder);
  fs::create_directories(dir);
  auto r = InfoJson::create(vell_id.empty() ? folder : vell_id, "listen", 4242, session_id, state, parent_pid,
                            "/work");
  ASSERT_TRUE(common::types::write_info(dir / "info.json", r));
  if (ready) vell_test::write_file(dir / "ready", "");
}

// The test process's parent is the process that lookups by parent pid treat as ours. If it cannot
// be read, the test fails and 0 is returned.
std::uint32_t our_claude() {
  auto p = common::types::get_parent_pid();
  EXPECT_TRUE(p);
  return p.value_or(0);
}

// The folders of vellery in the order the listing yields them.
std::vector<std::string> listing_order() {
  std::vector<std::string> out;
  // directory_iterator gives no defined order, so tests take the expected winner from this same
  // listing rather than by name.
  for (auto& e : fs::directory_iterator(common::vellery::vellery_dir())) out.push_back(e.path().filename().string());
  return out;
}

TEST(SelfPerches, ReadyReadableSelfPerchesUnderTheirRecordIds) {
  TempHome home;
  ScopedHome scope(home);
  put("live", PerchState::Live);
  put("listener", PerchState::Listener);
  put("capsule", PerchState::Capsule);
  put("working", PerchState::Working);
  put("folder", PerchState::Live, true, std::nullopt, "", "recorded");
  put("psyche", PerchState::Psyche);
  put("spine", PerchState::Spine);
  put("touch", PerchState::Touch);
  put("noready", PerchState::Live, false);
  fs::create_directories(home.perch("bad"));
  vell_test::write_file(home.perch("bad") / "info.json", "{not valid json");
  vell_test::write_file(home.perch("bad") / "ready", "");
  vell_test::write_file(home.vellery() / "ready", "");

  // Only Live, Listener, Capsule and Working perches are listed. Psyche, Spine and Touch are left
  // out, as are a perch without a ready file, a record of invalid JSON, and the stray ready file
  // in vellery itself.
  auto list = list_self_perches();
  ASSERT_TRUE(list);
  std::map<std::string, PerchState> got;
  for (const auto& [id, info] : *list) got[id] = info.state;
  EXPECT_EQ(got, (std::map<std::string, PerchState>{{"live", PerchState::Live},
                                                    {"listener", PerchState::Listener},
                                                    {"capsule", PerchState::Capsule},
                                                    {"working", PerchState::Working},
                                                    {"recorded", PerchState::Live}}));
}

TEST(PerchByParent, FirstSelfPerchOfOurClaudeProcess) {
  TempHome home;
  ScopedHome scope(home);
  EXPECT_FALSE(find_perch_by_parent_pid());

  std::uint32_t claude = our_claude();
  put("psyche", PerchState::Psyche, true, claude);
  put("other", PerchState::Live, true, claude + 1);
  put("stale", PerchState::Live, false, claude);
  // Nothing matches yet: psyche is excluded despite its pid, other has a different pid, and stale
  // lacks a ready file.
  EXPECT_FALSE(find_perch_by_parent_pid());

  put("one", PerchState::Live, true, claude);
  put("two", PerchState::Listener, true, claude);
  std::string first;
  // Both "one" and "two" match, so the one the listing yields first must be returned.
  for (const auto& name : listing_order())
    if (name == "one" || name == "two") {
      first = name;
      break;
    }
  EXPECT_EQ(find_perch_by_parent_pid(), first);
}

TEST(PerchBySession, RecordMatchThenCacheThenParentFallback) {
  TempHome home;
  ScopedHome scope(home);
  std::uint32_t claude = our_claude();
  put("mine", PerchState::Live, true, claude, "sess-1");
  put("theirs", PerchState::Live, true, claude + 1, "sess-2");
  put("psyche", PerchState::Psyche, true, claude + 1, "sess-3");

  // A match by record also writes the session cache, so the repeat call goes through the cached
  // entry.
  EXPECT_EQ(find_perch_by_session("sess-2"), "theirs");
  EXPECT_TRUE(fs::exists(session_cache_path()));
  EXPECT_EQ(find_perch_by_session("sess-2"), "theirs");  // again, with the cache written
  EXPECT_EQ(find_perch_by_session("sess-1"), "mine");

  // A cache entry whose perch no longer holds the session is not believed:
  // the session now belongs to "mine" by its record.
  auto theirs = *common::types::read_info(home.perch("theirs") / "info.json");
  theirs.session_id = "moved-on";
  ASSERT_TRUE(common::types::write_info(home.perch("theirs") / "info.json", theirs));
  auto mine = *common::types::read_info(home.perch("mine") / "info.json");
  mine.session_id = "sess-2";
  ASSERT_TRUE(common::types::write_info(home.perch("mine") / "info.json", mine));
  // The cache still names "theirs", but its record no longer holds sess-2. The lookup therefore
  // falls back to the records and finds "mine".
  EXPECT_EQ(find_perch_by_session("sess-2"), "mine");

  // A psyche's session is never found by it; the parent fallback finds our
  // own perch instead and gives it the session id.
  EXPECT_EQ(find_perch_by_session("sess-3"), "mine");
  EXPECT_EQ(common::types::read_info(home.perch("mine") / "info.json")->session_id, "sess-3");
  EXPECT_EQ(common::types::read_info(home.perch("psyche") / "info.json")->session_id, "sess-3");

  // An empty session id finds nothing and does not overwrite the session stored in our perch.
  EXPECT_FALSE(find_perch_by_session(""));
  EXPECT_EQ(common::types::read_info(home.perch("mine") / "info.json")->session_id, "sess-3");
}

TEST(PerchBySession, NothingWhenNoPerchMatchesOrBelongsToUs) {
  TempHome home;
  ScopedHome scope(home);
  put("theirs", PerchState::Live, true, our_claude() + 1, "sess-2");
  // The parent fallback takes only a perch of our own process. "theirs" has a different parent
  // pid, so it is neither returned nor given the unknown session.
  EXPECT_FALSE(find_perch_by_session("unknown"));
  EXPECT_EQ(common::types::read_info(home.perch("theirs") / "info.json")->session_id, "sess-2");
}

TEST(SessionCache, ClearRemovesTheFileAndIgnoresItsAbsence) {
  TempHome home;
  ScopedHome scope(home);
  EXPECT_EQ(session_cache_path(), home.vellery() / ".session-cache");
  // Clearing when no cache file exists must not fail.
  clear_session_cache();
  vell_test::write_file(session_cache_path(), "{}");
  clear_session_cache();
  EXPECT_FALSE(fs::exists(session_cache_path()));
}

TEST(PatchSessionId, RewritesOnlyTheSessionOfAnExistingRecord) {
  TempHome home;
  ScopedHome scope(home);
  put("mine", PerchState::Live, true, 77, "old");
  auto before = *common::types::read_info(home.perch("mine") / "info.json");
  patch_session_id("mine", "new");
  auto after = *common::types::read_info(home.perch("mine") / "info.json");
  before.session_id = "new";
  // Only session_id changes; every other field of the record compares equal.
  EXPECT_EQ(after, before);

  fs::create_directories(home.perch("empty"));
  // Without a record nothing is created, and with an unparseable one the bytes stay exactly as
  // they were.
  patch_session_id("empty", "new");
  EXPECT_FALSE(fs::exists(home.perch("empty") / "info.json"));
  vell_test::write_file(home.perch("empty") / "info.json", "{not valid json");
  patch_session_id("empty", "new");
  EXPECT_EQ(vell_test::read_file(home.perch("empty") / "info.json"), "{not valid json");
  // The id containing ".." is only passed through; the test asserts nothing about its effect.
  patch_session_id("../mine", "new");
}

}  // namespace
