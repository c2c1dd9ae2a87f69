/*
 * Checks two ring helpers: building a reply perch id from the sender and pid, and reading the
 * answer wait from VELL_RING_TIMEOUT_MS.
 */
#include "vell/ring.hpp"

#include <gtest/gtest.h>

#include "common/id_validate.hpp"
#include "common/vellery.hpp"
#include "vell_test.hpp"

namespace {

using namespace std::chrono_literals;

// An absent or empty sender becomes "ring"; a 64-character sender is cut to 49 characters so that,
// with "-ring4294967295" (15 characters), the id stays 64 long and still validates.
TEST(Ring, ReplyPerchIdsAreAgentIds) {
  const std::string long_sender(64, 's');
  struct Case {
    std::optional<std::string> sender;
    std::uint32_t pid;
    std::string id;
  };
  const Case cases[] = {
      {"me", 123, "me-ring123"},
      {std::nullopt, 42, "ring-ring42"},
      {"", 42, "ring-ring42"},
      {long_sender, 4294967295u, std::string(49, 's') + "-ring4294967295"},
  };
  for (const auto& c : cases) {
    auto id = vell::ring::reply_perch_id(c.sender, c.pid);
    EXPECT_EQ(id, c.id);
    EXPECT_TRUE(common::id_validate::validate_id(id));
  }
}

TEST(Ring, AnswerWaitFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds wait;
  };
  // Only a positive whole number that fits a signed 32-bit int is taken; zero, negatives, trailing
  // text, empty and 2147483648 fall back to 60000 ms.
  const Case cases[] = {
      {std::nullopt, 60000ms}, {"250", 250ms},         {"0", 60000ms},   {"-5", 60000ms},
      {"12abc", 60000ms},      {"", 60000ms},          {"2147483647", 2147483647ms},
      {"2147483648", 60000ms},
  };
  for (const auto& c : cases) {
    vell_test::ScopedEnv env("VELL_RING_TIMEOUT_MS", c.value);
    EXPECT_EQ(vell::ring::answer_wait(), c.wait) << c.value.value_or("unset");
  }
}

}  // namespace
