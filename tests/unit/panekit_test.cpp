/*
 * Tests for the panekit helpers. Panekit::create looks for the executable under bin of the folder
 * named by ZAM_HOME, creates bin if it is absent, and fails with a message that names the expected
 * path. frame_message puts one header line before the body and leaves the body unchanged.
 */
#include "common/panekit.hpp"

#include <gtest/gtest.h>

#include "vell_test.hpp"

namespace {

using namespace common::panekit;

TEST(Panekit, LocatesTheExecutableInBin) {
  vell_test::TempDir t;
  vell_test::ScopedEnv z("ZAM_HOME", t.path().string());
  auto missing = Panekit::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), executable_name() + " not found at " + (t.path() / "bin" / executable_name()).string());
  EXPECT_TRUE(std::filesystem::is_directory(t.path() / "bin"));

  // An empty file is enough for create to succeed, so its contents are not checked.
  vell_test::write_file(t.path() / "bin" / executable_name(), "");
  auto found = Panekit::create();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe_path, t.path() / "bin" / executable_name());
}

TEST(Panekit, FramesMessages) {
  EXPECT_EQ(frame_message("alpha", "hello world"), "--- [INCOMING] message from alpha ---\nhello world");
  EXPECT_EQ(frame_message("alpha", ""), "--- [INCOMING] message from alpha ---\n");
  EXPECT_EQ(frame_message("a", "x\ny\n"), "--- [INCOMING] message from a ---\nx\ny\n");
}

}  // namespace
