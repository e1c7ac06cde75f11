/*
 * Runs the atomic write against a real directory under the system's temporary path and inspects
 * the files that result. One test goes through replacement, a symbolic link as target and a
 * missing parent directory, and the final count relies on the files made by the earlier steps.
 */
#include "platform/foundation/file_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string content(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(FileUtil, ReplacesWholeWithItsModeAndNeverWritesThroughALink) {
  fs::path dir = fs::temp_directory_path() / ("kuvo-file-util-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path target = dir / "record.txt";

  ASSERT_TRUE(plat::writeFileAtomically(target, "a much longer first text", 0600));
  // The second text is shorter, so any tail left from the first would show in the comparison.
  ASSERT_TRUE(plat::writeFileAtomically(target, "short", 0644));
  EXPECT_EQ(content(target), "short");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link at the target is replaced; the file it pointed at keeps its bytes.
  fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "untouched";
  fs::path link = dir / "link.txt";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(plat::writeFileAtomically(link, "new", 0600));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(content(link), "new");
  EXPECT_EQ(content(outside), "untouched");

  // A failed write answers false and leaves nothing behind.
  EXPECT_FALSE(plat::writeFileAtomically(dir / "missing" / "x.txt", "x"));
  // The parent directory is not created on demand, so open fails and the name comes back empty.
  EXPECT_TRUE(plat::writeTempFileBeside(dir / "missing" / "x.txt", "x", 0600).empty());
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  // The three are record.txt, outside.txt and link.txt, which is a regular file by now.
  EXPECT_EQ(files, 3);
  fs::remove_all(dir);
}

}  // namespace
