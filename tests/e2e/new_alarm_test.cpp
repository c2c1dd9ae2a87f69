// new-alarm as an agent runs it from its shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vell_test.hpp"

namespace {

using namespace vell_test;

// Three alarms go to self-a. The first is words after "--", so "--the" is message text and the
// words are joined by spaces; the second comes from a message file and the third from standard
// input. They must be stored in the order they were set, and the +1h alarm's epoch must be below
// the +2h one's.
TEST(NewAlarmCommand, StoresTheAlarmFromWordsFileOrStdin) {
  TempHome home;
  auto words = run_vell(home, {"new-alarm", "self-a", "+1h", "--", "check", "--the", "build"});
  ASSERT_EQ(words.exit_code, 0) << words.err;
  EXPECT_NE(words.out.find("Alarm set for self-a"), std::string::npos) << words.out;

  write_file(home.work() / "msg.txt", "from a file");
  auto file = run_vell(home, {"new-alarm", "self-a", "+2h", "--message-file", (home.work() / "msg.txt").string()});
  ASSERT_EQ(file.exit_code, 0) << file.err;

  RunOptions in;
  in.stdin_text = "from stdin";
  auto piped = run_vell(home, {"new-alarm", "self-a", "+3h"}, in);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;

  auto store = nlohmann::json::parse(read_file(home.zam() / "pulses" / "self-a.json"));
  ASSERT_EQ(store.size(), 3u);
  EXPECT_EQ(store[0]["message"], "check --the build");
  EXPECT_EQ(store[1]["message"], "from a file");
  EXPECT_EQ(store[2]["message"], "from stdin");
  EXPECT_LT(store[0]["epoch"].get<long long>(), store[1]["epoch"].get<long long>());
}

TEST(NewAlarmCommand, RefusesBadIdsAndSpecsWithoutStoring) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"new-alarm", "../evil", "+1h", "x"}, "NEW-ALARM-INVALID: invalid agent_id '../evil'"},
      {{"new-alarm", "ok", "+xyz", "x"}, "'+xyz'"},
  };
  for (const auto& c : cases) {
    auto r = run_vell(home, c.args);
    // Each refusal exits 64 with the error on standard error and nothing on standard output.
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Neither a store for the id with the bad spec nor a file reached through "../" may exist
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(home.zam() / "pulses" / "ok.json"));
  EXPECT_FALSE(std::filesystem::exists(home.zam() / "evil.json"));
}

}  // namespace
