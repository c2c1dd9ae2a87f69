/*
 * Tests the wrapper handoff record. write_atomic writes fixed-layout JSON through a temporary file
 * and a rename, load_and_delete reads the record and removes it, and parse decides which texts
 * count as a valid record. Together they check the round trip, the accepted input shapes, when a
 * bad file is deleted or kept, and what a failed rename leaves on disk.
 */
#include "common/wrapper_state.hpp"

#include <gtest/gtest.h>

#include "vell_test.hpp"

namespace fs = std::filesystem;
using namespace common::wrapper_state;
using vell_test::TempDir;

namespace {

TEST(HandoffRecord, RoundTripLeavesNoFileBehind) {
  TempDir t;
  fs::path target = t.path() / "wrapper-state.json";
  // The fields are session_uuid, gen and last_fresh_launch_epoch, in that order, as the expected
  // JSON below shows.
  const WrapperHandoffState state{"abc-123", 42, 1714000000};
  ASSERT_TRUE(write_atomic(target, state));
  // The output uses a two-space indent and keys in declaration order, with no trailing newline.
  EXPECT_EQ(vell_test::read_file(target),
            "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
  EXPECT_FALSE(fs::exists(t.path() / "wrapper-state.json.tmp"));

  EXPECT_EQ(load_and_delete(target), state);
  EXPECT_FALSE(fs::exists(target));
  // Once the record is deleted, a second load finds nothing and returns empty.
  EXPECT_FALSE(load_and_delete(target));

  // An empty uuid, the largest 32-bit gen and a negative epoch must all survive the round trip.
  const WrapperHandoffState extremes{"", 4294967295u, -1};
  ASSERT_TRUE(write_atomic(target, extremes));
  EXPECT_EQ(load_and_delete(target), extremes);
}

// Extra keys are ignored, but duplicate keys, missing fields and wrong types are refused. gen must
// be a whole number that fits in 32 unsigned bits. The epoch must be a whole number within signed
// 64 bits, and 9223372036854775808 is one past that limit. An array must hold exactly three items.
TEST(HandoffRecord, ReadingAcceptsAnyKeyOrderOrAnArrayAndRefusesTheRest) {
  const WrapperHandoffState s{"u", 7, -5};
  struct Case {
    const char* text;
    std::optional<WrapperHandoffState> expect;
  } cases[] = {
      {R"({"last_fresh_launch_epoch":-5,"gen":7,"session_uuid":"u"})", s},
      {R"({"session_uuid":"u","extra":[1,2],"gen":7,"last_fresh_launch_epoch":-5})", s},
      {R"(["u",7,-5])", s},
      {R"({"session_uuid":"u","gen":7})", std::nullopt},
      {R"({"session_uuid":"u","gen":7,"gen":8,"last_fresh_launch_epoch":-5})", std::nullopt},
      {R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":-5})", std::nullopt},
      {R"({"session_uuid":"u","gen":7.5,"last_fresh_launch_epoch":-5})", std::nullopt},
      {R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":-5})", std::nullopt},
      {R"({"session_uuid":"u","gen":"7","last_fresh_launch_epoch":-5})", std::nullopt},
      {R"({"session_uuid":null,"gen":7,"last_fresh_launch_epoch":-5})", std::nullopt},
      {R"({"session_uuid":"u","gen":7,"last_fresh_launch_epoch":1.5})", std::nullopt},
      {R"({"session_uuid":"u","gen":7,"last_fresh_launch_epoch":9223372036854775808})", std::nullopt},
      {R"(["u",7])", std::nullopt},
      {R"(["u",7,-5,0])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expect) << c.text;
}

// Text that fails to parse is deleted, while invalid UTF-8 or a folder in place of the file is
// reported empty and left in place.
TEST(HandoffRecord, ADamagedRecordIsDeletedAnUnreadableOneKept) {
  TempDir t;
  fs::path damaged = t.path() / "wrapper-state.json";
  vell_test::write_file(damaged, "not json");
  EXPECT_FALSE(load_and_delete(damaged));
  EXPECT_FALSE(fs::exists(damaged));

  fs::path not_text = t.path() / "binary.json";
  vell_test::write_file(not_text, "{\"session_uuid\":\"\xff\"}");
  EXPECT_FALSE(load_and_delete(not_text));
  EXPECT_TRUE(fs::exists(not_text));

  fs::path folder = t.path() / "folder";
  fs::create_directories(folder);
  EXPECT_FALSE(load_and_delete(folder));
  EXPECT_TRUE(fs::exists(folder));
}

TEST(HandoffRecord, AFailedRenameReportsAndLeavesTheTarget) {
  TempDir t;
  // The target is a folder that is not empty, so the rename cannot replace it.
  fs::path target = t.path() / "state";
  fs::create_directories(target / "inside");
  auto r = write_atomic(target, {"u", 1, 2});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The temporary name is the target with its extension replaced by ".json.tmp". It stays behind
  // when the rename fails.
  EXPECT_TRUE(fs::exists(t.path() / "state.json.tmp"));

  // A missing parent folder makes the write fail without creating that folder.
  EXPECT_FALSE(write_atomic(t.path() / "missing" / "wrapper-state.json", {"u", 1, 2}));
  EXPECT_FALSE(fs::exists(t.path() / "missing"));
}

}  // namespace
