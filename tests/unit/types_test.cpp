/*
 * Checks the perch record kept in an info.json file. InfoJson::parse accepts only an object with
 * the six required keys, a pid that is either an unsigned 32-bit number or a string, a known
 * lower-case state, and optional fields that may be null, while skipping unknown keys. to_json
 * writes compact JSON in field order and leaves absent fields out. create fills a new record with
 * the current stamp, and read_info and write_info carry the record to and from a file.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::types;
using vell_test::ScopedEnv;
using vell_test::TempDir;

namespace {

// Every record starts with these three keys; record() appends pid, session_id, state and whatever
// follows.
constexpr const char* kBase = R"("vell_id":"a","started":"2026-01-01 00:00:00 PST","mode":"listen",)";

// A record whose pid and later fields are given by `rest`.
std::string record(const std::string& rest) { return std::string("{") + kBase + rest + "}"; }

// A pid given as a number is held as a number, and one given as a string stays a string even when
// it holds only digits. Null optionals read as absent, and unknown keys are skipped whatever their
// value and however often they repeat.
TEST(PerchRecord, ReadsValidForms) {
  struct Case {
    const char* name;
    std::string text;
    PidValue pid;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {
      {"number pid", record(R"("pid":1234,"session_id":"s","state":"live")"), 1234u, {}, {}},
      {"largest pid", record(R"("pid":4294967295,"session_id":"s","state":"live")"), 4294967295u, {}, {}},
      {"busy pid", record(R"("pid":"BUSY","session_id":"s","state":"live")"), std::string("BUSY"), {}, {}},
      {"digits stay text", record(R"("pid":"1234","session_id":"s","state":"live")"), std::string("1234"), {}, {}},
      {"empty session", record(R"("pid":1,"session_id":"","state":"live")"), 1u, {}, {}},
      {"null optionals are absent",
       record(R"("pid":1,"session_id":"s","state":"live","parent_pid":null,"cwd":null,"agent_id":null)"), 1u, {}, {}},
      {"optionals", record(R"("pid":1,"session_id":"s","state":"live","parent_pid":77,"cwd":"/repo/foo")"), 1u, 77u,
       "/repo/foo"},
      {"unknown keys of any kind, repeated too",
       record(R"("pid":1,"x":[1,{"pid":-1}],"x":null,"session_id":"s","state":"live","cwd2":5)"), 1u, {}, {}},
      {"keys in any order, indented",
       "{\n  \"state\": \"live\",\n  \"pid\": 1,\n  \"session_id\": \"s\",\n  \"mode\": \"listen\",\n"
       "  \"started\": \"2026-01-01 00:00:00 PST\",\n  \"vell_id\": \"a\"\n}\n",
       1u, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = InfoJson::parse(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vell_id, "a");
    EXPECT_EQ(r->started, "2026-01-01 00:00:00 PST");
    EXPECT_EQ(r->state, PerchState::Live);
    EXPECT_EQ(r->pid, c.pid);
    EXPECT_EQ(r->parent_pid, c.parent_pid);
    EXPECT_EQ(r->cwd, c.cwd);
    EXPECT_FALSE(r->parent_id);
    EXPECT_FALSE(r->agent_id);
  }
}

// Numbers must be whole, non-negative, fit in 32 bits, and be written without a fraction or minus
// sign. A known key given twice is refused even with the same value, and so is anything after the
// closing brace.
TEST(PerchRecord, RefusesInvalidForms) {
  const std::pair<const char*, std::string> cases[] = {
      {"negative pid", record(R"("pid":-1,"session_id":"s","state":"live")")},
      {"minus zero pid", record(R"("pid":-0,"session_id":"s","state":"live")")},
      {"fractional pid", record(R"("pid":1.5,"session_id":"s","state":"live")")},
      {"whole float pid", record(R"("pid":1.0,"session_id":"s","state":"live")")},
      {"pid beyond 32 bits", record(R"("pid":4294967296,"session_id":"s","state":"live")")},
      {"null pid", record(R"("pid":null,"session_id":"s","state":"live")")},
      {"boolean pid", record(R"("pid":true,"session_id":"s","state":"live")")},
      {"array pid", record(R"("pid":[1],"session_id":"s","state":"live")")},
      {"capitalised state", record(R"("pid":1,"session_id":"s","state":"Live")")},
      {"unknown state", record(R"("pid":1,"session_id":"s","state":"idle")")},
      {"missing session", record(R"("pid":1,"state":"live")")},
      {"null session", record(R"("pid":1,"session_id":null,"state":"live")")},
      {"missing pid", record(R"("session_id":"s","state":"live")")},
      {"duplicate pid", record(R"("pid":1,"pid":2,"session_id":"s","state":"live")")},
      {"duplicate optional", record(R"("pid":1,"session_id":"s","state":"live","cwd":"/a","cwd":"/a")")},
      {"numeric text field", record(R"("pid":1,"session_id":7,"state":"live")")},
      {"negative parent pid", record(R"("pid":1,"session_id":"s","state":"live","parent_pid":-1)")},
      {"text parent pid", record(R"("pid":1,"session_id":"s","state":"live","parent_pid":"9")")},
      {"numeric cwd", record(R"("pid":1,"session_id":"s","state":"live","cwd":5)")},
      {"trailing text", record(R"("pid":1,"session_id":"s","state":"live")") + "x"},
      {"not an object", "[1]"},
      {"empty", ""},
      {"truncated", record(R"("pid":1,"session_id":"s","state":"live")").substr(0, 40)},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(InfoJson::parse(text)) << name;

  // Each of the six required keys is needed.
  const std::string full = record(R"("pid":1,"session_id":"s","state":"live")");
  ASSERT_TRUE(InfoJson::parse(full));
  // Renames one key at a time by inserting x after its opening quote, so that key goes missing and
  // the renamed one is merely unknown.
  for (const char* key : {"vell_id", "started", "mode", "pid", "session_id", "state"}) {
    std::string renamed = full;
    renamed.replace(renamed.find(std::string("\"") + key + "\""), std::string(key).size() + 2,
                    std::string("\"x") + key + "\"");
    EXPECT_FALSE(InfoJson::parse(renamed)) << key;
  }
}

// Fields come out in declaration order with no spaces, and absent optionals are omitted.
TEST(PerchRecord, WritesCompactInFieldOrderLeavingAbsentFieldsOut) {
  InfoJson r;
  r.vell_id = "a";
  r.started = "2026-01-01 00:00:00 PST";
  r.mode = "listen";
  r.pid = 42u;
  r.session_id = "s";
  r.state = PerchState::Capsule;
  EXPECT_EQ(r.to_json(),
            R"({"vell_id":"a","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":42,"session_id":"s",)"
            R"("state":"capsule"})");

  r.pid = std::string("BUSY");
  r.parent_pid = 7u;
  r.parent_id = "p";
  r.agent_id = "g";
  // Quotes and backslashes are escaped, while the multibyte UTF-8 bytes are written unchanged.
  r.cwd = "/r\xC3\xA9po/\"q\"\\";
  EXPECT_EQ(r.to_json(),
            R"({"vell_id":"a","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY","session_id":"s",)"
            R"("state":"capsule","parent_pid":7,"parent_id":"p","agent_id":"g","cwd":"/r)"
            "\xC3\xA9"
            R"(po/\"q\"\\"})");
  // Parsing the output gives back an equal record, optional fields included.
  EXPECT_EQ(InfoJson::parse(r.to_json()), r);

  // Every state is written by its lower-case name and reads back.
  for (auto s : {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Psyche, PerchState::Spine,
                 PerchState::Touch, PerchState::Working}) {
    r.state = s;
    std::string text = r.to_json();
    EXPECT_NE(text.find("\"state\":\"" + std::string(to_string(s)) + "\""), std::string::npos);
    EXPECT_EQ(InfoJson::parse(text)->state, s);
  }
}

// create stamps started with the current local time in format_timestamp's shape, sets pid and cwd
// from its arguments, and leaves parent_id and agent_id absent.
TEST(PerchRecord, CreateStampsNowAndLeavesCarriedFieldsAbsent) {
  ScopedEnv tz("TZ", "UTC");
  auto live = InfoJson::create("alpha", "listen", 99, "sid", PerchState::Live, 5u, "/repo/foo");
  EXPECT_TRUE(std::regex_match(live.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)")));
  EXPECT_EQ(live.pid, PidValue(99u));
  EXPECT_FALSE(live.parent_id);
  EXPECT_FALSE(live.agent_id);
  EXPECT_NE(live.to_json().find(R"("cwd":"/repo/foo")"), std::string::npos);

  // With nullopt for both, neither the cwd nor the parent_pid key appears in the output.
  auto listener = InfoJson::create("beta", "listen", 1, "", PerchState::Listener, std::nullopt, std::nullopt);
  EXPECT_EQ(listener.to_json().find("\"cwd\""), std::string::npos);
  EXPECT_EQ(listener.to_json().find("\"parent_pid\""), std::string::npos);
}

// Unknown keys and nulls are not kept, so writing the parsed record back gives the bare record.
TEST(PerchRecord, RewriteDropsUnknownKeysAndNulls) {
  auto r = InfoJson::parse(record(R"("pid":1,"session_id":"s","state":"live","extra":{"k":1},"parent_pid":null)"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json(), record(R"("pid":1,"session_id":"s","state":"live")"));
}

// read_info fails on a missing file, a truncated one and a directory; write_info fails when the
// folder is missing.
TEST(PerchRecordFile, WritesWholeAndReadsBack) {
  TempDir t;
  fs::path file = t.path() / "info.json";
  EXPECT_FALSE(read_info(file));

  vell_test::write_file(file, "{\"vell_id\":");
  EXPECT_FALSE(read_info(file));

  auto r = InfoJson::create("alpha", "listen", 99, "sid", PerchState::Live, 5u, "/repo/foo");
  ASSERT_TRUE(write_info(file, r));
  EXPECT_EQ(vell_test::read_file(file), r.to_json());
  EXPECT_EQ(read_info(file), r);
  // Only the record is left in the folder: the temporary was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(write_info(t.path() / "missing" / "info.json", r));
  EXPECT_FALSE(read_info(t.path()));
}

}  // namespace
