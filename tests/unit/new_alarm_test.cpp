/*
 * Tests the new-alarm pieces end to end. Time specs are parsed, either relative (+NhMm added to
 * now) or ISO-8601, and rendered back as local RFC 3339 text. The body is taken from words, a
 * message file or standard input. Alarms live in a per-id JSON store that write_back replaces,
 * load_with_mtime reads and append_entry extends under concurrency. Due alarms are fired into the
 * spool, and drains remove them from both cache and store. run ties this together with exit codes
 * 0, 64 and 69. TempHome and ScopedHome redirect the home folder, and ScopedTz fixes the time zone
 * for each test.
 */
#include "vell/new_alarm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <set>
#include <thread>

#include "common/spool.hpp"
#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace vell::new_alarm;
using testing::HasSubstr;
using testing::StartsWith;
using vell_test::read_file;
using vell_test::ScopedEnv;
using vell_test::ScopedHome;
using vell_test::TempDir;
using vell_test::TempHome;
using vell_test::write_file;

namespace {

// kRelativeForms ends every "unrecognized" relative-spec error; kIsoText follows the quoted spec
// when an absolute spec is not recognized.
const std::string kRelativeForms = "expected +Nm, +Nh, or +NhMm";
const std::string kIsoText =
    "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// Sets TZ for the test and makes the C library see it.
class ScopedTz {
 public:
  // env_ is constructed before this body runs, so tzset already sees the new TZ value.
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  ScopedEnv env_;
};

// Flushes pending writes and rewinds first, so the whole stream is read from its start in
// 4096-byte chunks until fread returns 0.
std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A temporary stream holding the given text, positioned at its start.
std::FILE* stream_with(std::string_view text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// A Stream closes its file when it goes out of scope; a file from std::tmpfile is removed on
// close.
struct StreamCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// Worked cases: "+1h30m" is 3600 + 1800 = 5400 s, and minutes above 59 are allowed ("+1h90m" is
// 3600 + 5400 = 9000). Each number may carry one sign of its own, so "+-5m" is -300 and "++5m" is
// +300.
TEST(TimeSpec, RelativeSpecsAddToNow) {
  const struct {
    const char* spec;
    std::int64_t offset;
  } cases[] = {
      {"+30m", 1800}, {"+1h30m", 5400}, {"+2h", 7200},  {"+90m", 5400},    {"+1h90m", 9000},
      {"+-5m", -300}, {"++5m", 300},    {"+0m", 0},     {"+1h-30m", 1800}, {"+-1h", -3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // now_secs is read before and after the parse, so the result must fall between before + offset
    // and after + offset even if a second ticks over.
    std::int64_t before = now_secs();
    auto got = parse_time_spec(c.spec);
    std::int64_t after = now_secs();
    ASSERT_TRUE(got) << got.error();
    EXPECT_GE(*got, before + c.offset);
    EXPECT_LE(*got, after + c.offset);
  }
}

// With an 'h', the text before it must be an integer ("invalid hours"), and what follows must be a
// signed integer ending in 'm' ("invalid minutes") or nothing. With no 'h' but a final 'm', the
// text before the 'm' must be an integer. Anything else is "unrecognized". A second sign, a
// leading space, a fraction and a 20-digit overflow are all refused.
TEST(TimeSpec, RelativeFailuresQuoteTheSpecAsTheyShould) {
  const struct {
    const char* spec;
    std::string error;
  } cases[] = {
      {"+xyz", "unrecognized time spec '+xyz': " + kRelativeForms},
      {"+30", "unrecognized time spec '+30': " + kRelativeForms},
      {"+1H", "unrecognized time spec '+1H': " + kRelativeForms},
      {"+", "unrecognized time spec '+': " + kRelativeForms},
      // After an "h" the quote loses its plus sign.
      {"+1h30", "unrecognized time spec '1h30': " + kRelativeForms},
      {"+h", "invalid hours in 'h'"},
      {"+xh5", "invalid hours in 'xh5'"},
      {"+1.5h", "invalid hours in '1.5h'"},
      {"+m", "invalid minutes in 'm'"},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+1hxm", "invalid minutes in '1hxm'"},
      {"+ 5m", "invalid minutes in ' 5m'"},
      {"+--5m", "invalid minutes in '--5m'"},
      {"+99999999999999999999m", "invalid minutes in '99999999999999999999m'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = parse_time_spec(c.spec);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

// The fourth case is the subtle one: 2562047788015215 × 3600 = 9223372036854774000, only 1807
// below the int64 maximum, so the product fits but adding the current time does not. A sum of
// hours and minutes is checked the same way.
TEST(TimeSpec, ArithmeticBeyondSixtyFourBitsIsRefused) {
  for (const char* spec : {
           "+9223372036854775807h",   // hours times 3600
           "+9223372036854775807m",   // minutes times 60
           "+-9223372036854775808m",  // the most negative minutes
           "+2562047788015215h",      // fits in seconds, but not added to now
           "+2562047788015215h1m",    // hours and minutes together
       }) {
    SCOPED_TRACE(spec);
    auto got = parse_time_spec(spec);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), "time spec '" + std::string(spec) + "' is out of range");
  }
  // The largest number of minutes that still fits does parse on its own.
  EXPECT_EQ(parse_relative_time_spec("153722867280912930m"), 153722867280912930LL * 60);
}

// Accepted variants: lowercase 't' and 'z', single-digit fields, and fractional seconds, which are
// dropped rather than rounded. Offsets are subtracted, so 17:30 at +02:00 and 10:00 at -05:30 both
// give 15:30 UTC. Times before the epoch are negative.
TEST(TimeSpec, AbsoluteSpecs) {
  ScopedTz tz("UTC");
  const std::int64_t utc_1530 = 1774798200;  // 2026-03-29T15:30:00Z
  const struct {
    const char* spec;
    std::int64_t epoch;
  } ok[] = {
      {"2026-03-29T15:30:00Z", utc_1530},
      {"2026-03-29t15:30:00z", utc_1530},
      {"2026-03-29T15:30:00.999Z", utc_1530},
      {"2026-03-29T17:30:00+02:00", utc_1530},
      {"2026-03-29T10:00:00-05:30", utc_1530},
      {"2026-03-29T15:30:00", utc_1530},  // local, and local is UTC here
      {"2026-3-29T15:30:00", utc_1530},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.spec);
    auto got = parse_time_spec(c.spec);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.epoch);
  }
  // Each of these is refused with the same ISO message: missing seconds, a space separator, a day
  // that does not exist in its month, month 13, hour 24, a one-digit or 24-hour offset, a dot with
  // no digits, and trailing text.
  for (const char* bad : {"bad", "", "2026-03-29T15:30", " +30m", "2026-03-29 15:30:00", "2026-02-29T00:00:00",
                          "2026-13-01T00:00:00", "2026-03-29T24:00:00", "2026-03-29T15:30:00+2:00",
                          "2026-03-29T15:30:00+24:00", "2026-03-29T15:30:00.Z", "2026-03-29T15:30:00Zx"}) {
    SCOPED_TRACE(bad);
    auto got = parse_time_spec(bad);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), "unrecognized time spec '" + std::string(bad) + kIsoText);
  }
}

// Specs without an offset are read in the TZ zone. A local time that the clock skips or passes
// twice has no single instant and is refused as ambiguous rather than resolved to either side.
TEST(TimeSpec, LocalTimesAcrossDaylightSavingChanges) {
  ScopedTz tz("Europe/Berlin");
  const struct {
    const char* spec;
    std::optional<std::int64_t> epoch;  // nothing: names no single instant
  } cases[] = {
      {"2026-03-29T15:30:00", 1774798200 - 7200},  // summer time
      {"2026-01-15T12:00:00", 1768474800},         // winter time
      {"2026-03-29T02:30:00", std::nullopt},       // skipped as the clock goes forward
      {"2026-10-25T02:30:00", std::nullopt},       // repeated as the clock goes back
      {"2026-10-25T01:30:00", 1792884600},         // just before the repeat
      {"2026-10-25T03:30:00", 1792895400},         // just after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = parse_absolute_time_spec(c.spec);
    if (c.epoch) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.epoch);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), "ambiguous local datetime '" + std::string(c.spec) + "'");
    }
  }
  // An explicit offset is not affected by the local zone.
  EXPECT_EQ(parse_absolute_time_spec("2026-03-29T02:30:00+01:00"), 1774747800);
}

// The offset is always numeric, with +00:00 rather than 'Z' for UTC, and half-hour zones keep
// their minutes.
TEST(LocalTimeText, RendersWithTheZoneOffset) {
  const struct {
    const char* tz;
    std::int64_t epoch;
    const char* text;
  } cases[] = {
      {"Europe/Berlin", 1774798200, "2026-03-29T17:30:00+02:00"},
      {"Europe/Berlin", 1768474800, "2026-01-15T12:00:00+01:00"},
      {"America/New_York", 1768474800, "2026-01-15T06:00:00-05:00"},
      {"Asia/Kolkata", 1768474800, "2026-01-15T16:30:00+05:30"},
      {"UTC", 0, "1970-01-01T00:00:00+00:00"},
      {"UTC", -1, "1969-12-31T23:59:59+00:00"},
      // Far beyond what the local-time functions can represent: the number.
      {"UTC", LLONG_MAX, "9223372036854775807"},
      {"UTC", LLONG_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.epoch));
    ScopedTz tz(c.tz);
    EXPECT_EQ(format_local_rfc3339(c.epoch), c.text);
  }
}

// Non-blank words are joined with one space each and kept exactly, so " hi " and "" give " hi  ".
// Only when every word is blank or there are none is the file read. Failing that, standard input
// is read. From both file and standard input, every trailing CR and LF is stripped while leading
// and inner text stays.
TEST(Body, WordsWinThenTheFileThenStandardInput) {
  TempDir t;
  const fs::path missing = t.path() / "missing.txt";
  Stream untouched(stream_with("not this"));
  // Words that are not blank are the body as they stand; the file is not opened.
  EXPECT_EQ(resolve_body({"hello", "world"}, missing, untouched.get()), "hello world");
  EXPECT_EQ(resolve_body({" hi ", ""}, missing, untouched.get()), " hi  ");

  const struct {
    const char* name;
    std::string content;
    std::string body;
  } files[] = {
      {"line feed removed", "from file\n", "from file"},
      {"every trailing break removed", "line1\r\nline2\r\n\n\r", "line1\r\nline2"},
      {"blanks kept", "  ", "  "},
      {"leading blanks kept", "\n  indented\n", "\n  indented"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    fs::path p = t.path() / "msg.txt";
    write_file(p, f.content);
    // Blank words fall through to the file; standard input is not read.
    EXPECT_EQ(resolve_body({" ", ""}, p, untouched.get()), f.body);
  }
  // The stream still holds its text from the start, showing that no case above read standard
  // input.
  EXPECT_EQ(read_back(untouched.get()), "not this");

  Stream in(stream_with("from stdin\r\n"));
  EXPECT_EQ(resolve_body({}, std::nullopt, in.get()), "from stdin");
}

// Every error starts with "NEW-ALARM-INVALID". A missing file or a directory reports the system
// error text, and a file that is not valid UTF-8 fails as unreadable. A file holding only line
// breaks is "empty". With blank words, no file and an input that is empty or only breaks, the
// result is the no-body message. Invalid UTF-8 on standard input is a read failure.
TEST(Body, Failures) {
  TempDir t;
  const fs::path missing = t.path() / "missing.txt";
  const fs::path breaks = t.path() / "breaks.txt";
  const fs::path latin1 = t.path() / "latin1.txt";
  write_file(breaks, "\r\n");
  write_file(latin1, "caf\xE9");
  Stream empty(stream_with(""));
  Stream only_breaks(stream_with("\n\n"));
  Stream bad_utf8(stream_with("\xFF\xFE"));

  EXPECT_EQ(resolve_body({}, missing, empty.get()).error(),
            "NEW-ALARM-INVALID: cannot read message file " + missing.string() + ": No such file or directory");
  EXPECT_EQ(resolve_body({}, t.path(), empty.get()).error(),
            "NEW-ALARM-INVALID: cannot read message file " + t.path().string() + ": Is a directory");
  EXPECT_THAT(resolve_body({}, latin1, empty.get()).error(),
              StartsWith("NEW-ALARM-INVALID: cannot read message file " + latin1.string() + ": "));
  EXPECT_EQ(resolve_body({}, breaks, empty.get()).error(),
            "NEW-ALARM-INVALID: message file " + breaks.string() + " is empty");
  const std::string no_body =
      "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.";
  EXPECT_EQ(resolve_body({}, std::nullopt, empty.get()).error(), no_body);
  EXPECT_EQ(resolve_body({"", "  "}, std::nullopt, only_breaks.get()).error(), no_body);
  EXPECT_THAT(resolve_body({}, std::nullopt, bad_utf8.get()).error(), StartsWith("NEW-ALARM-INVALID: stdin read failed: "));
}

TEST(Body, ShellTranslatedPathsAreRecognised) {
  for (const char* mangled :
       {"/usr/local/bin/foo", "/mingw64/bin/bar", "/mingw32/x", "/c/Users/x", "/d/work", "  /usr/x",
        "D:/Program Files/Git/foo", "C:/Users/me/kro-audit-uat", "C:/tmp/zam:live-foo", "c:/x/CLAUDE/y",
        "C:/Program Files/Git/kro-plan some-arg"}) {
    // Leading blanks before a recognised prefix still count as mangled text.
    EXPECT_TRUE(is_msys_mangled(mangled)) << mangled;
  }
  // These near misses pin the rule: a bare "/usr", an uppercase "/C/" folder, a double leading
  // slash, backslash separators and the lowercase program folder name are all plain text.
  for (const char* plain : {"Check if CI pipeline finished", "Review PR #42 before EOD", "/kro-plan some-arg",
                            "//kro-plan some-arg", "C:/Users/me/notes", "C:\\Program Files\\Git\\x", "/usr", "/C/x",
                            "C:/program files/git/x", ""}) {
    EXPECT_FALSE(is_msys_mangled(plain)) << plain;
  }
}

TEST(Store, LayoutAsWritten) {
  TempDir t;
  const fs::path store = t.path() / "self.json";
  ASSERT_TRUE(write_back(store, {}));
  EXPECT_EQ(read_file(store), "[]");

  ASSERT_TRUE(write_back(store, {{1700000000, "first"}, {-5, "say \"hi\"\n\tback\\slash \xC3\xA9\x01"}}));
  EXPECT_EQ(read_file(store),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": -5,\n"
            "    \"message\": \"say \\\"hi\\\"\\n\\tback\\\\slash \xC3\xA9\\u0001\"\n"
            "  }\n"
            "]");
  // The write goes through a ".tmp" sibling that must be gone once the store is in place.
  EXPECT_FALSE(fs::exists(t.path() / "self.json.tmp"));
}

TEST(Store, RoundTripAndModificationTime) {
  TempDir t;
  const fs::path store = t.path() / "self.json";
  // A missing store is not an error: no entries and no modification time.
  auto none = load_with_mtime(store);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.mtime);

  const std::vector<AlarmEntry> entries = {{1700000000, "first"}, {1700000100, "second"}, {LLONG_MIN, "x\ny"}};
  ASSERT_TRUE(write_back(store, entries));
  auto loaded = load_with_mtime(store);
  EXPECT_EQ(loaded.entries, entries);
  ASSERT_TRUE(loaded.mtime);
  EXPECT_EQ(*loaded.mtime, fs::last_write_time(store));
}

// An element is kept only if it is an object with an integer epoch in int64 range and a string
// message. Floats such as 5.0 or 1e3, 2^63, strings, null, missing fields and arrays are skipped
// one by one. Extra keys and key order do not matter, and -2^63 still fits.
TEST(Store, ElementsOfTheWrongShapeAreSkipped) {
  TempDir t;
  const fs::path store = t.path() / "self.json";
  write_file(store, R"([
    {"epoch": 5, "message": "a"},
    {"epoch": "6", "message": "b"},
    7,
    {"epoch": 5.0, "message": "c"},
    {"epoch": 1e3, "message": "d"},
    {"epoch": 9223372036854775808, "message": "e"},
    {"epoch": -9223372036854775808, "message": "f"},
    {"message": "g"},
    {"epoch": 8},
    {"epoch": 8, "message": 9},
    {"epoch": 8, "message": null},
    {"extra": true, "message": "h", "epoch": 9223372036854775807},
    ["epoch", 1, "message", "i"]
  ])");
  auto loaded = load_with_mtime(store);
  EXPECT_EQ(loaded.entries,
            (std::vector<AlarmEntry>{{5, "a"}, {LLONG_MIN, "f"}, {LLONG_MAX, "h"}}));
}

// Empty text, invalid JSON, a top-level object or string, a truncated array and invalid UTF-8
// inside a message all load as no entries. The modification time is still returned because the
// file exists.
TEST(Store, UnusableContentReadsAsEmptyWithItsTime) {
  TempDir t;
  const fs::path store = t.path() / "self.json";
  for (const char* content : {"", "not json", "{\"epoch\": 5, \"message\": \"a\"}", "[{\"epoch\": 5,", "\"[]\"",
                              "[{\"epoch\": 5, \"message\": \"\xFF\"}]"}) {
    SCOPED_TRACE(content);
    write_file(store, content);
    auto loaded = load_with_mtime(store);
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_TRUE(loaded.mtime);
  }
}

// When the rename fails, the error names the target, the folder stays in place and the temporary
// file is removed.
TEST(Store, FailedWriteLeavesTheStoreAsItWas) {
  TempDir t;
  // The target is a folder: the rename cannot replace it.
  const fs::path blocked = t.path() / "blocked.json";
  fs::create_directory(blocked);
  auto r = write_back(blocked, {{1, "a"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr(blocked.string()));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(t.path() / "blocked.json.tmp"));

  // A missing parent folder is not created by write_back.
  EXPECT_FALSE(write_back(t.path() / "no-such-dir" / "self.json", {{1, "a"}}));
  EXPECT_FALSE(fs::exists(t.path() / "no-such-dir"));
}

// The id must be 1 to 64 characters from A-Z, a-z, 0-9, '_' and '-'. Anything else, including
// dots, slashes, spaces and non-ASCII letters, yields an empty result instead of a path.
TEST(Store, PathFollowsTheAgentIdRule) {
  TempHome home;
  ScopedHome scoped(home);
  EXPECT_EQ(store_path("agent_1-x"), home.zam() / "pulses" / "agent_1-x.json");
  for (const char* bad : {"", "..", "../x", "a/b", "a.b", "a b", "caf\xC3\xA9"}) EXPECT_FALSE(store_path(bad)) << bad;
  EXPECT_TRUE(store_path(std::string(64, 'a')));
  EXPECT_FALSE(store_path(std::string(65, 'a')));
}

TEST(Store, ConcurrentAppendsAreAllKept) {
  TempDir t;
  const fs::path store = t.path() / "self.json";
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Epochs i × 100 + j with j below 15 never collide across threads, so 8 × 15 = 120 distinct
      // epochs must all be read back, proving no append overwrote another.
      for (int j = 0; j < kEach; ++j) ASSERT_TRUE(append_entry(store, {i * 100 + j, "m"}));
    });
  for (auto& th : threads) th.join();
  std::set<std::int64_t> epochs;
  for (const auto& e : load_with_mtime(store).entries) epochs.insert(e.epoch);
  EXPECT_EQ(epochs.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The result is the smallest epoch greater than now: among now-10, now+9999 and now+500 it is
// now+500. Both extremes of int64 are handled.
TEST(NextPulse, SmallestEpochStrictlyAfterNow) {
  const std::int64_t now = now_secs();
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now + 9999, "b"}, {now + 500, "c"}}), now + 500);
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({{LLONG_MIN, "a"}, {LLONG_MAX, "b"}}), LLONG_MAX);
  // An entry at exactly now is due, not next.
  EXPECT_EQ(next_pulse_epoch({{now, "a"}}), std::nullopt);
}

// ---- firing ----

class Firing : public testing::Test {
 protected:
  TempHome home;
  ScopedHome scoped{home};
  // ZAM_TRACE is unset so firing writes nothing to stderr unless a test turns tracing on.
  ScopedEnv trace{"ZAM_TRACE", std::nullopt};
  const std::string self = "self-1";
  fs::path store = *store_path(self);

  // A spool read failure fails the test but returns an empty list so the calling test can go on.
  std::vector<common::spool::SpooledMessage> spooled() {
    auto rows = common::spool::peek_all(self, home.vellery());
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
  // Drops the pulse header up to the first "): ", so "TIMED PULSE (...): past" becomes "past".
  std::vector<std::string> spooled_messages() {
    std::vector<std::string> out;
    for (const auto& row : spooled()) {
      auto colon = row.body.find("): ");
      out.push_back(colon == std::string::npos ? row.body : row.body.substr(colon + 3));
    }
    return out;
  }
  // Puts a file where the Self's perch folder belongs, so the spool cannot open.
  void block_spool() {
    fs::create_directories(home.vellery());
    write_file(home.perch(self), "in the way");
  }
};

// The body is "TIMED PULSE (target=<local time>; fired=<local time>): " followed by the message
// unchanged, and the sender is the Self's own id. The fired time must match one of the two
// bracketing readings of the clock. Delivery also leaves a ".has-messages" marker in the perch
// folder.
TEST_F(Firing, TimedPulseTextAndSender) {
  ScopedTz tz("Europe/Berlin");
  const std::int64_t target = 1774798200 - 7200;  // 15:30:00 local, +02:00
  std::int64_t before = now_secs();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(fire_alarm_entry({target, "hi\nthere & <you>"}, self));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // tracing off: silent
  std::int64_t after = now_secs();

  auto rows = spooled();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, self);
  const std::string head = "TIMED PULSE (target=2026-03-29T15:30:00+02:00; fired=";
  const std::string tail = "): hi\nthere & <you>";
  ASSERT_THAT(rows[0].body, StartsWith(head));
  std::string fired = rows[0].body.substr(head.size(), rows[0].body.size() - head.size() - tail.size());
  EXPECT_EQ(rows[0].body.substr(head.size() + fired.size()), tail);
  EXPECT_TRUE(fired == format_local_rfc3339(before) || fired == format_local_rfc3339(after)) << fired;
  EXPECT_TRUE(fs::exists(home.perch(self) / ".has-messages"));
}

// A target beyond local-time range is shown as its plain number, and one day before the epoch
// still renders normally.
TEST_F(Firing, EpochsOutsideLocalTimeStillFire) {
  ScopedTz tz("UTC");
  for (std::int64_t epoch : {std::int64_t{LLONG_MIN}, std::int64_t{-86400}}) EXPECT_TRUE(fire_alarm_entry({epoch, "old"}, self));
  auto rows = spooled();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0].body, StartsWith("TIMED PULSE (target=-9223372036854775808; fired="));
  EXPECT_THAT(rows[1].body, StartsWith("TIMED PULSE (target=1969-12-31T00:00:00+00:00; fired="));
}

TEST_F(Firing, ExpiredEntriesFireInOrderAndTheRestStay) {
  const std::int64_t now = now_secs();
  // An entry at exactly now counts as due. Due entries fire in input order, while not-due entries
  // are returned in remaining.
  auto result = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}, {now, "now"}}, self);
  EXPECT_EQ(result.fired, 2u);
  EXPECT_EQ(result.remaining, (std::vector<AlarmEntry>{{now + 3600, "future"}}));
  EXPECT_EQ(spooled_messages(), (std::vector<std::string>{"past", "now"}));
}

TEST_F(Firing, DrainRemovesFiredEntriesFromCacheAndStore) {
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> cache = {{now - 5, "fire-me"}, {now + 7200, "stay"}};
  ASSERT_TRUE(write_back(store, cache));
  // The drain fires the due entry, then rewrites both the store and the cache to hold only what
  // remains.
  drain_due_into_cache(cache, self, store);
  const std::vector<AlarmEntry> stay = {{now + 7200, "stay"}};
  EXPECT_EQ(cache, stay);
  EXPECT_EQ(load_with_mtime(store).entries, stay);
  EXPECT_EQ(spooled_messages(), std::vector<std::string>{"fire-me"});

  // A second drain has nothing left to fire.
  drain_due_into_cache(cache, self, store);
  EXPECT_EQ(spooled().size(), 1u);
}

TEST_F(Firing, DrainOfAllDueLeavesAnEmptyStore) {
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> cache = {{now - 5, "a"}, {now - 1, "b"}};
  ASSERT_TRUE(write_back(store, cache));
  drain_due_into_cache(cache, self, store);
  EXPECT_TRUE(cache.empty());
  // When every entry fires, the store is rewritten as an empty list rather than deleted.
  EXPECT_EQ(read_file(store), "[]");
  EXPECT_EQ(spooled_messages(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Firing, DrainWithNothingDueWritesNothing) {
  std::vector<AlarmEntry> empty;
  // An empty cache returns before touching the store, so no file is created.
  drain_due_into_cache(empty, self, store);
  EXPECT_FALSE(fs::exists(store));

  const std::int64_t now = now_secs();
  write_file(store, "[{\"epoch\": 1, \"message\": \"differs\"}]");
  auto mtime = fs::last_write_time(store);
  std::vector<AlarmEntry> cache = {{now + 100, "later"}};
  // With nothing due, the store is not rewritten even though its content differs from the cache,
  // so both its text and its modification time stay as they were.
  drain_due_into_cache(cache, self, store);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 100, "later"}}));
  EXPECT_EQ(read_file(store), "[{\"epoch\": 1, \"message\": \"differs\"}]");
  EXPECT_EQ(fs::last_write_time(store), mtime);
  EXPECT_TRUE(spooled().empty());
}

TEST_F(Firing, AlarmAddedSinceTheCacheWasLoadedSurvivesTheDrain) {
  const std::int64_t now = now_secs();
  ASSERT_TRUE(append_entry(store, {now - 5, "due"}));
  ASSERT_TRUE(append_entry(store, {now + 600, "later"}));
  std::vector<AlarmEntry> cache = load_with_mtime(store).entries;
  // new-alarm runs after the poll loaded its cache (twice, the same alarm).
  ASSERT_TRUE(append_entry(store, {now + 60, "new"}));
  ASSERT_TRUE(append_entry(store, {now + 60, "new"}));
  // The drain rereads the store instead of writing the cache back. Entries appended after the
  // cache was loaded survive, duplicates included, and the cache ends equal to the store.
  drain_due_into_cache(cache, self, store);
  const std::vector<AlarmEntry> expect = {{now + 600, "later"}, {now + 60, "new"}, {now + 60, "new"}};
  EXPECT_EQ(load_with_mtime(store).entries, expect);
  EXPECT_EQ(cache, expect);
  EXPECT_EQ(spooled_messages(), std::vector<std::string>{"due"});
}

TEST_F(Firing, SpoolFailureKeepsTheAlarmForTheNextDrain) {
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> cache = {{now - 5, "retry-me"}};
  ASSERT_TRUE(write_back(store, cache));
  block_spool();
  testing::internal::CaptureStderr();
  // A failed spool write leaves one error line on stderr and keeps the entry in both cache and
  // store. Once the blocking file is removed, the next drain delivers it.
  drain_due_into_cache(cache, self, store);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("[FIRE-ERROR] spool write failed for self-1: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now - 5, "retry-me"}}));
  EXPECT_EQ(load_with_mtime(store).entries, cache);

  fs::remove(home.perch(self));
  drain_due_into_cache(cache, self, store);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(store), "[]");
  EXPECT_EQ(spooled_messages(), std::vector<std::string>{"retry-me"});
}

TEST_F(Firing, TracedLines) {
  ScopedEnv on("ZAM_TRACE", "1");
  ScopedTz tz("UTC");
  std::vector<AlarmEntry> empty;
  testing::internal::CaptureStderr();
  drain_due_into_cache(empty, self, store);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");

  std::vector<AlarmEntry> cache = {{0, "say \"hi\"\n\tback\\slash\r"}, {LLONG_MAX, "later"}};
  testing::internal::CaptureStderr();
  // The debug list escapes quotes, control characters and backslashes, while the FIRE line prints
  // the message raw. LLONG_MAX is not due, so one fired and one remains.
  drain_due_into_cache(cache, self, store);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("[DRAIN-DEBUG] called with 2 entries\n[DRAIN-DEBUG] now_secs()="));
  EXPECT_THAT(err, HasSubstr(", entries: [(0, \"say \\\"hi\\\"\\n\\tback\\\\slash\\r\"), "
                             "(9223372036854775807, \"later\")]\n"));
  EXPECT_THAT(err, HasSubstr("[FIRE] epoch=0 target=1970-01-01T00:00:00+00:00 message=say \"hi\"\n\tback\\slash\r\n"));
  EXPECT_THAT(err, HasSubstr("[FIRE] spooled to self-1\n"));
  EXPECT_THAT(err, HasSubstr("[DRAIN-DEBUG] fired=1, remaining=1\n"));
}

TEST_F(Firing, ConcurrentAlarmsAndDrainsLoseNothing) {
  // One thread plays the poll (reload, drain), others play new-alarm. Every
  // alarm ends up exactly once: queued if it was due, else still stored.
  const std::int64_t now = now_secs();
  constexpr int kWriters = 4, kEach = 20;
  std::atomic<int> writers_left{kWriters};
  std::thread poll([&] {
    while (writers_left.load() > 0) {
      auto cache = load_with_mtime(store).entries;
      drain_due_into_cache(cache, self, store);
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Even j is due at once and odd j lies far ahead, so of 4 × 20 = 80 messages, 40 are
        // spooled and 40 stay stored. The final reload and drain catch appends made after the poll
        // thread's last pass.
        bool due = j % 2 == 0;
        EXPECT_TRUE(append_entry(store, {due ? now - 1 : now + 100000, std::to_string(i * 100 + j)}));
      }
      --writers_left;
    });
  for (auto& w : writers) w.join();
  poll.join();
  auto cache = load_with_mtime(store).entries;
  drain_due_into_cache(cache, self, store);

  std::multiset<std::string> seen;
  for (const auto& e : load_with_mtime(store).entries) {
    // Only future entries may remain in the store, and the multiset comparison catches any message
    // lost or doubled.
    EXPECT_EQ(e.epoch, now + 100000) << e.message;
    seen.insert(e.message);
  }
  for (const auto& m : spooled_messages()) seen.insert(m);
  std::multiset<std::string> expect;
  for (int i = 0; i < kWriters; ++i)
    for (int j = 0; j < kEach; ++j) expect.insert(std::to_string(i * 100 + j));
  EXPECT_EQ(seen, expect);
}

// ---- the new-alarm command ----

struct CommandRun {
  int code = -1;
  std::string out, err;
};

class Command : public testing::Test {
 protected:
  TempHome home;
  ScopedHome scoped{home};

  // Runs the command with a temporary input holding the given text and temporary output and error
  // files, then returns the exit code with both outputs read back. run takes the file before the
  // words, unlike this helper.
  CommandRun run_cmd(std::string_view id, std::string_view spec, std::vector<std::string> words,
                     std::optional<fs::path> file = std::nullopt, std::string_view input = "") {
    Stream in(stream_with(input)), out(std::tmpfile()), err(std::tmpfile());
    CommandRun r;
    r.code = run(id, spec, file, words, in.get(), out.get(), err.get());
    r.out = read_back(out.get());
    r.err = read_back(err.get());
    return r;
  }
  // Builds the expected store location directly, as store_path would for a valid id.
  fs::path store(std::string_view id) { return home.zam() / "pulses" / (std::string(id) + ".json"); }
};

TEST_F(Command, SchedulesAnAlarm) {
  ScopedTz tz("UTC");
  // On success, one confirmation line with the local time and epoch goes to out and nothing goes
  // to err.
  auto r = run_cmd("me", "2026-03-29T15:30:00Z", {"check", "the", "build"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Alarm set for me: fires at 2026-03-29T15:30:00+00:00 (epoch 1774798200)\n");
  EXPECT_EQ(r.err, "");
  // With no words and no file, the body comes from input, with its line break stripped.
  r = run_cmd("me", "+1h", {}, std::nullopt, "from stdin\n");
  EXPECT_EQ(r.code, 0) << r.err;
  auto entries = load_with_mtime(store("me")).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AlarmEntry{1774798200, "check the build"}));
  EXPECT_EQ(entries[1].message, "from stdin");
}

TEST_F(Command, RefusalsWriteNothing) {
  TempDir t;
  write_file(t.path() / "empty.txt", "\n");
  const struct {
    const char* name;
    std::string id, spec;
    std::vector<std::string> words;
    std::optional<fs::path> file;
    std::string err;
  } cases[] = {
      {"id outside the agent-id rule", "../evil", "+5m", {"x"}, std::nullopt,
       "NEW-ALARM-INVALID: invalid agent_id '../evil': must match [A-Za-z0-9_-]{1,64}"},
      {"bad time spec", "me", "+5x", {"x"}, std::nullopt, "unrecognized time spec '+5x': " + kRelativeForms},
      {"empty message file", "me", "+5m", {}, t.path() / "empty.txt",
       "NEW-ALARM-INVALID: message file " + (t.path() / "empty.txt").string() + " is empty"},
  };
  // Each refusal exits with 64, writes its message and one newline to err, and leaves out empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_cmd(c.id, c.spec, c.words, c.file);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A word that looks like a shell-translated path is refused too. Neither this case nor the bad
  // id may create a store file.
  auto r = run_cmd("me", "+5m", {"/usr/bin/kro-plan"});
  EXPECT_EQ(r.code, 64);
  EXPECT_THAT(r.err, StartsWith("NEW-ALARM-INVALID: message '/usr/bin/kro-plan' looks like a path"));
  EXPECT_FALSE(fs::exists(home.zam() / "pulses" / "me.json"));
  EXPECT_FALSE(fs::exists(home.zam() / "evil.json"));

  // The shell does not touch a message file: the same text from one is kept.
  write_file(t.path() / "cmd.txt", "/usr/bin/kro-plan");
  r = run_cmd("me", "+5m", {}, t.path() / "cmd.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(load_with_mtime(store("me")).entries.at(0).message, "/usr/bin/kro-plan");
}

// A folder where the store file belongs makes saving fail, which exits with 69 instead of 64.
TEST_F(Command, ReportsAStoreThatCannotBeWritten) {
  fs::create_directories(store("me"));  // a folder where the store belongs
  auto r = run_cmd("me", "+5m", {"x"});
  EXPECT_EQ(r.code, 69);
  EXPECT_THAT(r.err, StartsWith("NEW-ALARM-FAILED: could not save the alarm: "));
  EXPECT_EQ(r.out, "");
}

}  // namespace
