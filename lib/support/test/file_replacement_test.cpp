/*
 * Exercises FileReplacement against real files in a scratch directory that is made anew for each
 * test and removed after it. The tests look at the destination's contents and at the number of
 * entries in the directory, which would reveal a temporary file left behind.
 */
#include <zel_support/file_replacement.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using zel_support::FileReplacement;

class FileReplacementTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zel_support_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(FileReplacementTest, CommitReplacesTheDestinationWhole) {
  const std::string target = path("report.json");
  std::ofstream(target) << "old";
  auto file = FileReplacement::create(target, 0644);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("new ").has_value());
  ASSERT_TRUE(file->write("report").has_value());
  EXPECT_EQ(contents(target), "old") << "the destination changes only at the commit";
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(contents(target), "new report");
  EXPECT_EQ(entries(), 1u) << "nothing left beside it";
}

TEST_F(FileReplacementTest, AnUncommittedFileIsRemovedAndTheDestinationKept) {
  const std::string target = path("pkg");
  std::ofstream(target) << "previous";
  {
    auto file = FileReplacement::create(target, 0644);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("half").has_value());
    // Both objects go at the end of this block: the moved one unlinks the temporary file, and the
    // one inside the expected does nothing, as the move marked it committed.
    FileReplacement moved = std::move(*file);  // the new owner removes it, once
  }
  EXPECT_EQ(contents(target), "previous");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReplacementTest, TheModeIsNarrowedByTheUmask) {
  // The umask belongs to the whole process, so it is put back before the first assertion, which
  // could leave the test early.
  const mode_t old_mask = ::umask(027);
  auto file = FileReplacement::create(path("out"), 0666);
  ::umask(old_mask);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->commit().has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path("out").c_str(), &info), 0);
  // 0666 without the bits of 027 is 0640: the group loses write, others lose everything.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FileReplacementTest, AMissingDirectoryIsTheSystemsError) {
  // No directory is created on the way to the destination, so the open fails, and since the error
  // is not EEXIST it is returned after one attempt.
  const auto file = FileReplacement::create(path("missing/report.json"), 0644);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ENOENT);
}

}  // namespace
