/*
 * Tests that a file lock at a path has one holder at a time. A second acquire from another thread
 * blocks until the first holder's object is destroyed, and acquiring in a missing folder fails
 * with text naming that folder.
 */
#include "platform/flock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vell_test.hpp"

namespace {

using platform::flock::FileLock;

TEST(FileLock, SecondHolderWaitsForTheFirst) {
  vell_test::TempDir t;
  const auto path = t.path() / "store.lock";
  std::optional<FileLock> first;
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error();
    first.emplace(std::move(*lock));
  }
  std::atomic<bool> second_has_it{false};
  std::thread second([&] {
    auto lock = FileLock::acquire(path);
    EXPECT_TRUE(lock);
    second_has_it = true;
  });
  // The pause gives the second thread time to block. It shows only that the second thread has not
  // yet got the lock, not that it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_has_it.load());
  first.reset();  // releases
  EXPECT_TRUE(vell_test::eventually([&] { return second_has_it.load(); }));
  second.join();
  // The moved-from object released nothing twice: the lock is free again.
  EXPECT_TRUE(FileLock::acquire(path));
}

TEST(FileLock, MissingFolderIsAFailureText) {
  vell_test::TempDir t;
  auto lock = FileLock::acquire(t.path() / "no-such" / "x.lock");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("no-such"), std::string::npos);
}

}  // namespace
