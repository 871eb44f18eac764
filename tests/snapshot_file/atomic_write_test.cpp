// Replacing a file atomically: the old file or the new one, never a part, and no temporary file
// left behind whatever step fails.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapshot_file/atomic_write.hpp"
#include "snapshot_test_support.hpp"

namespace quennet::snapshot_file {
namespace {

using ::testing::ElementsAre;
using testing::read_file;
using testing::write_file;
using testing::fs::path;

class AtomicWriteTest : public testing::SnapshotFixture {
 protected:
  std::vector<std::string> names(const path& directory) const {
    std::vector<std::string> found;
    for (const auto& entry : testing::fs::directory_iterator(directory))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST(TempFileName, HasTheTargetNamePidAndAVersionFourUuid) {
  const std::string name = temp_file_name("local-c1.ksn");
  const std::string pid = std::to_string(::getpid());
  EXPECT_THAT(
      name, ::testing::MatchesRegex("local-c1\\.ksn\\.tmp\\." + pid + "\\.[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_NE(temp_file_name("local-c1.ksn"), name);
}

TEST_F(AtomicWriteTest, WritesTheBytesPrivatelyAndCreatesMissingDirectories) {
  const path target = directory_ / "a" / "b" / "local-c1.ksn";
  ASSERT_EQ(write_file_atomically(target, std::string("first\0bytes", 11)), std::nullopt);
  EXPECT_EQ(read_file(target), std::string("first\0bytes", 11));
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(write_file_atomically(target, ""), std::nullopt);
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(names(target.parent_path()), ElementsAre("local-c1.ksn"));
  // A relative target without a directory part writes into the working directory.
  const path previous = testing::fs::current_path();
  testing::fs::current_path(directory_);
  EXPECT_EQ(write_file_atomically("relative.ksn", "r"), std::nullopt);
  testing::fs::current_path(previous);
  EXPECT_EQ(read_file(directory_ / "relative.ksn"), "r");
}

TEST_F(AtomicWriteTest, FailuresLeaveThePreviousFileAndNoTemporaryFile) {
  const path target = directory_ / "local-c1.ksn";
  write_file(target, "previous");

  EXPECT_EQ(write_file_atomically(directory_ / "", "x"), "snapshot path has no file name");
  EXPECT_EQ(write_file_atomically(directory_ / "..", "x"), "snapshot path has no file name");

  // The parent is a file: no directory can be made there.
  write_file(directory_ / "plain", "file");
  EXPECT_TRUE(write_file_atomically(directory_ / "plain" / "local-c1.ksn", "x").has_value());
  // A place where nothing can be created.
  EXPECT_TRUE(write_file_atomically("/proc/quennet-test/local-c1.ksn", "x").has_value());
  EXPECT_TRUE(write_file_atomically("/proc/local-c1.ksn", "x").has_value());

  // The rename cannot replace a directory.
  const path blocked = directory_ / "blocked.ksn";
  testing::fs::create_directories(blocked / "inside");
  EXPECT_EQ(write_file_atomically(blocked, "x"), "Is a directory");

  EXPECT_EQ(read_file(target), "previous");
  EXPECT_THAT(names(directory_), ElementsAre("blocked.ksn", "local-c1.ksn", "plain"));
}

// A disk that fills up half-way: while the test lowers the process's file size limit to 4 KiB,
// the write stops part of the way through the bytes (EFBIG instead of the SIGXFSZ signal).
TEST_F(AtomicWriteTest, AWriteThatFailsHalfWayKeepsThePreviousFile) {
  const path target = directory_ / "local-c1.ksn";
  write_file(target, "previous");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{4096, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto error = write_file_atomically(target, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(error, "File too large");
  EXPECT_EQ(read_file(target), "previous");
  EXPECT_THAT(names(directory_), ElementsAre("local-c1.ksn"));
}

}  // namespace
}  // namespace quennet::snapshot_file
