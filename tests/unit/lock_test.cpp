/*
 * Checks that FileLock::acquire on a path already locked blocks until that lock is released, even
 * when both holders are threads of one process. It also checks that a moved lock stays held, that
 * the lock file remains afterwards, and that a path inside a missing folder gives an error naming
 * the file.
 */
#include "platform/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vell_test.hpp"

using platform::lock::FileLock;
using vell_test::TempDir;

namespace {

TEST(FileLock, SecondHolderWaitsForTheFirstEvenInOneProcess) {
  TempDir t;
  auto path = t.path() / "x.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first);
  // Moving the lock keeps it held.
  FileLock held = std::move(*first);

  std::atomic<bool> released{false}, got{false}, got_after_release{false};
  std::thread waiter([&] {
    auto second = FileLock::acquire(path);
    got_after_release = released.load();
    got = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  // released is set before the held lock is destroyed, so the waiter can only read true into
  // got_after_release if its acquire returned after the release.
  released = true;
  { FileLock gone = std::move(held); }
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(got_after_release);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, UnusablePathIsAnError) {
  TempDir t;
  auto r = FileLock::acquire(t.path() / "missing" / "x.lock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("x.lock"), std::string::npos);
}

}  // namespace
