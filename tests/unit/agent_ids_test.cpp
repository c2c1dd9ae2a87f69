/*
 * Tests the agent id history store: reading its old and current JSON forms, writing the current
 * form, bumping one entry by reason, bumps from many processes at once, the file under the current
 * folder, and the ISO time helpers. Each test works inside its own TempDir. history() writes a
 * file with a fixed modification time, so entries that carry no time of their own can be checked
 * against kMtime. Standard error is captured around calls to check which inputs are reported and
 * which pass silently.
 */
#include "common/agent_ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

#include "common/vellery.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::agent_ids;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using vell_test::read_file;
using vell_test::TempDir;
using vell_test::write_file;

namespace {

constexpr const char* kMtime = "2021-03-04T05:06:07Z";

void set_mtime(const fs::path& p, std::int64_t epoch) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{epoch}}));
}

// A history file with the given text and a known modification time.
fs::path history(const TempDir& t, std::string_view text) {
  // One fixed name per TempDir, so each call to history() overwrites the file the previous call
  // wrote.
  fs::path p = t.path() / "ids.json";
  write_file(p, text);
  set_mtime(p, 1614834367);
  return p;
}

// Builds the expected value in field order: version, entries, last_used.
AgentIdsFile make(std::uint32_t version, std::vector<AgentEntry> ids, std::string last_used) {
  return AgentIdsFile{version, std::move(ids), std::move(last_used)};
}

// Valid JSON of any shape reads without a message on stderr. When the shape is wrong, the result
// falls back to version 1 with no entries, which differs from the version 2 empty result for an
// unreadable file.
TEST(AgentIdsRead, TakesEachFormAsItStands) {
  struct Case {
    const char* name;
    const char* text;
    AgentIdsFile expect;
  };
  // In the mixed case, bare strings are kept, the empty one included. Objects whose id is missing,
  // not text or empty are dropped, as are numbers, null and nested lists. A missing or empty
  // last_active takes the file time, and extra keys are ignored. last_used is kept even when it
  // names no entry. Only a whole version that fits in 32 bits is kept as written; 2.0, 2e0, -1,
  // "2" and 4294967296 all fall back to 1.
  const Case cases[] = {
      {"old form takes the file time", R"({"ids":["alpha","beta"],"last_used":"alpha"})",
       make(1, {{"alpha", kMtime}, {"beta", kMtime}}, "alpha")},
      {"current form", R"({"version":2,"ids":[{"id":"alpha","last_active":"2026-01-01T00:00:00Z"}],"last_used":"alpha"})",
       make(2, {{"alpha", "2026-01-01T00:00:00Z"}}, "alpha")},
      {"empty, no version", R"({"ids":[],"last_used":""})", make(1, {}, "")},
      {"mixed, bad entries skipped, empty bare id kept",
       R"({"version":2,"ids":["old",{"id":"new"},{"id":"blank","last_active":""},{"last_active":"x"},)"
       R"({"id":5},{"id":""},"",7,null,["a"],{"id":"odd","last_active":"whenever","x":1}],"last_used":"gone"})",
       make(2, {{"old", kMtime}, {"new", kMtime}, {"blank", kMtime}, {"", kMtime}, {"odd", "whenever"}}, "gone")},
      {"whole version other than 2", R"({"version":7})", make(7, {}, "")},
      {"fractional version", R"({"version":2.0})", make(1, {}, "")},
      {"exponent version", R"({"version":2e0})", make(1, {}, "")},
      {"negative version", R"({"version":-1})", make(1, {}, "")},
      {"text version", R"({"version":"2"})", make(1, {}, "")},
      {"version beyond 32 bits", R"({"version":4294967296})", make(1, {}, "")},
      {"ids not a list, last used not text", R"({"ids":{"a":1},"last_used":3})", make(1, {}, "")},
      {"not an object", R"(["alpha"])", make(1, {}, "")},
      {"null", "null", make(1, {}, "")},
  };
  // A fresh TempDir per case, so no case reads another's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    CaptureStderr();
    EXPECT_EQ(read_from(history(t, c.text)), c.expect);
    EXPECT_EQ(GetCapturedStderr(), "");
  }
}

// A missing path, a folder and an id the reader refuses all give the current-form empty history
// silently. Malformed JSON gives the same value but reports it.
TEST(AgentIdsRead, NothingUnreadableOrMalformedIsTheEmptyHistory) {
  const AgentIdsFile empty = make(2, {}, "");
  TempDir t;
  CaptureStderr();
  EXPECT_EQ(read_from(t.path() / "missing.json"), empty);
  EXPECT_EQ(read_from(t.path()), empty);
  EXPECT_EQ(read_from(history(t, "{\"ids\":[\"caf\xC3\"]}")), empty);
  EXPECT_EQ(GetCapturedStderr(), "");

  // Covers a syntax error, empty text, trailing text after the object, and a trailing comma.
  for (const char* text : {"{not valid json", "", "{\"ids\":[]} x", "{\"ids\":[],}"}) {
    SCOPED_TRACE(text);
    fs::path p = history(t, text);
    CaptureStderr();
    EXPECT_EQ(read_from(p), empty);
    std::string err = GetCapturedStderr();
    // The report is exactly one line: the prefix with the path, the parser's detail, then the
    // fixed tail.
    EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at " + p.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with(" \xE2\x80\x94 treating as empty\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

// write_to creates the missing a/b parent folders and always writes version 2, whatever version
// the value holds. It indents by two blanks and adds no final line feed, and non-ASCII id bytes
// are written unescaped.
TEST(AgentIdsWrite, CurrentFormWithTwoBlankIndent) {
  TempDir t;
  fs::path p = t.path() / "a" / "b" / "ids.json";
  auto f = make(1, {{"alpha", "2026-05-10T14:32:00Z"}, {"be/ta\xC3\xA9", "2026-05-09T09:10:00Z"}}, "alpha");
  ASSERT_TRUE(write_to(p, f));
  EXPECT_EQ(read_file(p),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"alpha\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"be/ta\xC3\xA9\",\n"
            "      \"last_active\": \"2026-05-09T09:10:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"alpha\"\n"
            "}");
  // Reading back gives the written value except for the version, which reads as 2.
  f.version = 2;
  EXPECT_EQ(read_from(p), f);

  // An empty list is written on one line as [], and the requested version 9 still becomes 2.
  ASSERT_TRUE(write_to(p, make(9, {}, "")));
  EXPECT_EQ(read_file(p), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

// Both failures return false, one for an id the writer refuses and one for a parent path that is a
// plain file. The earlier file keeps its bytes.
TEST(AgentIdsWrite, FailuresLeaveTheOldFile) {
  TempDir t;
  fs::path p = t.path() / "ids.json";
  ASSERT_TRUE(write_to(p, make(2, {{"alpha", "x"}}, "alpha")));
  std::string before = read_file(p);
  EXPECT_FALSE(write_to(p, make(2, {{"caf\xC3", "x"}}, "")));
  write_file(t.path() / "file", "");
  EXPECT_FALSE(write_to(t.path() / "file" / "ids.json", make(2, {}, "")));
  EXPECT_EQ(read_file(p), before);
}

// Start and Revive make the bumped id the last used one, while ReAttach, Commune and EchoCommune
// leave last_used alone. The first bump creates the file and its missing parent folder.
TEST(AgentIdsBump, ReasonsDecideTheLastUsed) {
  struct Case {
    BumpReason second;
    const char* last_used;
  };
  const Case cases[] = {
      {BumpReason::Start, "beta"},         {BumpReason::Revive, "beta"},  {BumpReason::ReAttach, "alpha"},
      {BumpReason::Commune, "alpha"},      {BumpReason::EchoCommune, "alpha"},
  };
  for (const auto& c : cases) {
    // The enum is traced as its number, since gtest cannot print BumpReason by name.
    SCOPED_TRACE(static_cast<int>(c.second));
    TempDir t;
    fs::path p = t.path() / "new" / "ids.json";
    bump(p, "alpha", BumpReason::Start);
    auto first = read_from(p);
    ASSERT_EQ(first.ids.size(), 1u);
    EXPECT_EQ(first.last_used, "alpha");
    bump(p, "beta", c.second);
    // Re-bumping alpha leaves it first in the list and leaves last_used as the second bump set it,
    // so the expected last_used comes from c.second alone.
    bump(p, "alpha", BumpReason::ReAttach);  // an existing id keeps its place and last_used stays
    auto f = read_from(p);
    EXPECT_EQ(f.version, 2u);
    ASSERT_EQ(f.ids.size(), 2u);
    EXPECT_EQ(f.ids[0].id, "alpha");
    EXPECT_EQ(f.ids[1].id, "beta");
    EXPECT_EQ(f.last_used, c.last_used);
    // Each entry's last_active lies within 5 seconds of now, so both bumps stamped the current
    // time.
    for (const auto& e : f.ids) EXPECT_LT(std::abs(iso_to_epoch(e.last_active) - common::vellery::now_epoch_secs()), 5);
  }
}

// Only alpha's time changes; beta keeps its stored time and gamma, a bare id, takes the file time.
// The {"id":""} object is dropped on rewrite, leaving three entries. The file is then rewritten in
// the current form.
TEST(AgentIdsBump, TouchesOnlyItsEntryAndConvertsTheOldForm) {
  TempDir t;
  fs::path p = history(t, R"({"ids":[{"id":"alpha","last_active":"2020-01-01T00:00:00Z"},)"
                          R"({"id":"beta","last_active":"2020-02-02T00:00:00Z"},"gamma",{"id":""}],"last_used":"beta"})");
  bump(p, "alpha", BumpReason::Commune);
  auto f = read_from(p);
  ASSERT_EQ(f.ids.size(), 3u);
  EXPECT_EQ(f.ids[0].id, "alpha");
  EXPECT_NE(f.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(f.ids[1], (AgentEntry{"beta", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(f.ids[2], (AgentEntry{"gamma", kMtime}));
  EXPECT_EQ(f.last_used, "beta");
  EXPECT_NE(read_file(p).find("\"version\": 2"), std::string::npos);
}

// For malformed or refused text, bump writes nothing: the bytes stay as they were and stderr names
// the path as left unchanged.
TEST(AgentIdsBump, LeavesAFileItCannotReadAlone) {
  for (const char* text : {"{not valid json", "{\"ids\":[\"caf\xC3\"]}"}) {
    SCOPED_TRACE(text);
    TempDir t;
    fs::path p = history(t, text);
    CaptureStderr();
    bump(p, "alpha", BumpReason::Start);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(read_file(p), text);
    EXPECT_NE(err.find("[agent_ids] leaving " + p.string() + " unchanged"), std::string::npos) << err;
  }
}

// Eight forked children each bump ten unique ids plus "shared". All 81 entries surviving means no
// child's read-modify-write overwrote another's.
TEST(AgentIdsBump, ConcurrentBumpsAllSurvive) {
  TempDir t;
  fs::path p = t.path() / ".claude" / "LIVE_AGENT_IDS.json";
  constexpr int kChildren = 8;
  constexpr int kRounds = 10;
  int start[2];
  // A start gate: each child blocks reading this pipe until every write end is closed, so all of
  // them begin bumping together.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < kChildren; ++k) {
    // Each child runs its loop and leaves through _exit, so it never returns into the test
    // runner's code in a forked copy.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      char c;
      while (::read(start[0], &c, 1) > 0) {
      }
      for (int i = 0; i < kRounds; ++i) {
        bump(p, "agent-" + std::to_string(k) + "-" + std::to_string(i), BumpReason::ReAttach);
        bump(p, "shared", BumpReason::Start);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto f = read_from(p);
  // 8 children × 10 rounds of unique ids, plus the one "shared" entry bumped 80 times, gives 81
  // entries.
  EXPECT_EQ(f.ids.size(), static_cast<std::size_t>(kChildren * kRounds + 1));
  for (int k = 0; k < kChildren; ++k)
    for (int i = 0; i < kRounds; ++i) {
      std::string id = "agent-" + std::to_string(k) + "-" + std::to_string(i);
      EXPECT_TRUE(std::any_of(f.ids.begin(), f.ids.end(), [&](const AgentEntry& e) { return e.id == id; })) << id;
    }
  // Only Start bumps ever set last_used, and each of those names "shared".
  EXPECT_EQ(f.last_used, "shared");
}

// project_file_path is relative, so bump_project and read_project resolve it against the folder
// that is current at each call. The old folder is restored before any ASSERT, so a failing check
// cannot leave the process in the TempDir.
TEST(AgentIdsProject, FollowsTheCurrentFolder) {
  TempDir t;
  fs::path old = fs::current_path();
  fs::create_directories(t.path() / "one");
  fs::create_directories(t.path() / "two");
  EXPECT_EQ(project_file_path().generic_string(), ".claude/LIVE_AGENT_IDS.json");

  fs::current_path(t.path() / "one");
  bump_project("alpha", BumpReason::Start);
  fs::current_path(t.path() / "two");
  // A folder that has no file yet reads as an empty history.
  EXPECT_TRUE(read_project().ids.empty());
  bump_project("beta", BumpReason::Revive);
  auto two = read_project();
  fs::current_path(old);

  ASSERT_EQ(two.ids.size(), 1u);
  EXPECT_EQ(two.ids[0].id, "beta");
  auto one = read_from(t.path() / "one" / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_EQ(one.ids.size(), 1u);
  EXPECT_EQ(one.ids[0].id, "alpha");
  EXPECT_EQ(one.last_used, "alpha");
}

// Empty text, non-dates and impossible calendar days such as February 30 all give 0. In the offset
// example the +02:00 is subtracted, moving 16:32 to 14:32 UTC, and the .75 fraction is dropped.
TEST(AgentIdsTime, TextsAndTheirFallbacks) {
  EXPECT_EQ(iso_to_epoch(""), 0);
  EXPECT_EQ(iso_to_epoch("not-a-timestamp"), 0);
  EXPECT_EQ(iso_to_epoch("2026-02-30T00:00:00Z"), 0);
  EXPECT_EQ(iso_to_epoch("2026-05-10T16:32:00.75+02:00"), 1778423520);
  EXPECT_LT(std::abs(iso_to_epoch(current_iso_utc()) - common::vellery::now_epoch_secs()), 2);

  TempDir t;
  // A missing file and a time before the epoch, set here to −5000 seconds, both give the
  // epoch-zero text.
  EXPECT_EQ(file_mtime_iso(t.path() / "missing"), "1970-01-01T00:00:00Z");
  fs::path p = history(t, "{}");
  EXPECT_EQ(file_mtime_iso(p), kMtime);
  EXPECT_EQ(iso_to_epoch(file_mtime_iso(p)), 1614834367);
  set_mtime(p, -5000);
  EXPECT_EQ(file_mtime_iso(p), "1970-01-01T00:00:00Z");
}

}  // namespace
