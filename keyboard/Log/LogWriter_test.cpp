/*
 * Drives the process-wide logger through its public functions and checks what reaches the disk.
 * The fixture gives each test its own temporary folder, and the tests open the log there, write
 * lines and read the file back. Since the logger is never destroyed and a second opening is
 * refused, each fixture test needs a process in which the log is not yet open. Small caps and long
 * lines bring on buffer swaps and file restarts with few writes.
 */
#include "keyboard/Log/LogWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The log path lies in folders that do not exist yet, so the logger has to create them itself.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kblog-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so root_ is taken from tmpl only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    path_ = root_ / "Documents" / "Log" / "VEVOLog.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A missing file gives no lines, just as an empty one does.
  std::vector<std::string> ReadLines(const fs::path& p) const {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] : text"
  static bool IsLogLine(const std::string& line) {
    // Each 'd' stands for a digit; every other character must match as it is.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    }
    for (const char* level : {"INFO] : ", "WARNING] : ", "ERROR] : "}) {
      if (line.compare(shape.size(), strlen(level), level) == 0) return true;
    }
    return false;
  }
  static std::string Text(const std::string& line) {
    // The first match is the one after the level, so a text that itself contains "] : " comes back
    // whole.
    size_t pos = line.find("] : ");
    return pos == std::string::npos ? std::string() : line.substr(pos + 4);
  }

  fs::path root_;
  fs::path path_;
};

TEST_F(LogWriterTest, LinesBeforeInitialisationAreDropped) {
  EXPECT_EQ(WriteLogText(LOG_LEVEL_ERROR, "early"), SIPLOG_ERR_NOT_INITIALIZED);
  EXPECT_EQ(WriteLog(LOG_LEVEL_ERROR, "early %d", 1), SIPLOG_ERR_NOT_INITIALIZED);
  // Refused openings must leave the logger unopened, otherwise the valid call below would fail.
  EXPECT_EQ(InitializeLogWriter(nullptr, 100), SIPLOG_ERR_INVALID_PARAMETER);
  EXPECT_EQ(InitializeLogWriter(path_.c_str(), 0), SIPLOG_ERR_INVALID_PARAMETER);
  EXPECT_EQ(InitializeLogWriter(path_.c_str(), -5), SIPLOG_ERR_INVALID_PARAMETER);
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 102400), SIPLOG_OK);
  EXPECT_EQ(WriteLogText(LOG_LEVEL_ERROR, "late"), SIPLOG_OK);
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0]), "late");
}

TEST_F(LogWriterTest, SecondInitialisationChangesNothing) {
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 102400), SIPLOG_OK);
  fs::path other = root_ / "other.log";
  EXPECT_EQ(InitializeLogWriter(other.c_str(), 102400), SIPLOG_ERR_ALREADY_INITIALIZED);
  // The ERROR forces a flush, which shows which of the two paths the logger kept.
  EXPECT_EQ(WriteLogText(LOG_LEVEL_ERROR, "x"), SIPLOG_OK);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(other));
}

// The 200 lines take about 48800 bytes, more than one buffer of 30720 but less than two, so none
// may be lost and the flush has to join both buffers in order.
TEST_F(LogWriterTest, InfoAloneWritesNothingAndErrorFlushesEverythingInOrder) {
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 102400), SIPLOG_OK);
  // Enough INFO and WARNING lines to fill one buffer (30720 bytes) and start the next.
  const std::string pad(200, 'p');
  int n = 0;
  for (; n < 200; ++n) {
    ASSERT_EQ(WriteLog(n % 2 ? LOG_LEVEL_WARNING : LOG_LEVEL_INFO, "line %d %s", n, pad.c_str()), SIPLOG_OK);
  }
  EXPECT_FALSE(fs::exists(path_.parent_path())) << "INFO lines must not touch the disk";
  // Refused lines must not use up space or appear later; the line count of 201 below depends on
  // it.
  EXPECT_EQ(WriteLogText(3, "bad level"), SIPLOG_ERR_LEVEL);
  EXPECT_EQ(WriteLogText(-1, "bad level"), SIPLOG_ERR_LEVEL);
  EXPECT_EQ(WriteLogText(LOG_LEVEL_INFO, nullptr), SIPLOG_ERR_INVALID_PARAMETER);
  ASSERT_EQ(WriteLogText(LOG_LEVEL_ERROR, "the failure"), SIPLOG_OK);

  struct stat st {};
  ASSERT_EQ(stat(path_.parent_path().c_str(), &st), 0);
  // Only the owner may enter the folder or read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(IsLogLine(lines[i])) << lines[i];
    EXPECT_EQ(Text(lines[i]), "line " + std::to_string(i) + " " + pad);
    EXPECT_NE(lines[i].find(i % 2 ? "[WARNING]" : "[INFO]"), std::string::npos);
  }
  EXPECT_TRUE(IsLogLine(lines[200]));
  EXPECT_NE(lines[200].find("[ERROR] : the failure"), std::string::npos);
  EXPECT_TRUE(lines[200].find("bad level") == std::string::npos);

  // The buffers were emptied by the flush: a second error adds only itself.
  ASSERT_EQ(WriteLogText(LOG_LEVEL_ERROR, "second"), SIPLOG_OK);
  lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(Text(lines[201]), "second");
}

TEST_F(LogWriterTest, MemoryHoldsAtMostTwoBuffers) {
  // Cap 10000: buffers of 3000 bytes. 100 lines of about 100 bytes span more
  // than three buffers; only the last two buffers' worth survive.
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 10000), SIPLOG_OK);
  const std::string pad(70, 'q');
  for (int i = 0; i < 100; ++i) ASSERT_EQ(WriteLog(LOG_LEVEL_INFO, "%03d %s", i, pad.c_str()), SIPLOG_OK);
  ASSERT_EQ(WriteLogText(LOG_LEVEL_ERROR, "end"), SIPLOG_OK);
  auto lines = ReadLines(path_);
  ASSERT_GT(lines.size(), 2u);
  // Two buffers of 3000 bytes cannot hold 62 such lines.
  EXPECT_LT(lines.size(), 62u);
  EXPECT_EQ(Text(lines.back()), "end");
  // Consecutive, ending with line 99.
  int first = std::stoi(Text(lines[0]).substr(0, 3));
  // Stops before the last line, "end", which has no number to parse.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(std::stoi(Text(lines[i]).substr(0, 3)), first + static_cast<int>(i));
  }
  // The size counts "end" as well, hence the 2: 54 + 47 - 2 = 99.
  EXPECT_EQ(first + static_cast<int>(lines.size()) - 2, 99);
  EXPECT_LE(fs::file_size(path_), 10000u);
}

TEST_F(LogWriterTest, FileStartsAfreshWhenItWouldPassTheCap) {
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 1000), SIPLOG_OK);
  fs::create_directories(path_.parent_path());
  {
    std::ofstream out(path_);
    // Makes 980 bytes. The next line takes 46, and 1026 is over the cap of 1000.
    out << std::string(979, 'o') << '\n';
  }
  ASSERT_EQ(WriteLogText(LOG_LEVEL_ERROR, "fresh start"), SIPLOG_OK);
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0]), "fresh start");

  // Small additions append until the cap would be passed, and the file never exceeds it.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(WriteLog(LOG_LEVEL_ERROR, "error %d", i), SIPLOG_OK);
    ASSERT_LE(fs::file_size(path_), 1000u);
  }
  lines = ReadLines(path_);
  EXPECT_EQ(Text(lines.back()), "error 99");
  // Nine lines remain, "error 91" to "error 99", which shows that the file is not restarted at
  // every write.
  EXPECT_GT(lines.size(), 5u);
}

TEST_F(LogWriterTest, OverlongLineIsDroppedWithTheOlderBuffer) {
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 102400), SIPLOG_OK);
  // Seven 5000-character lines: the seventh no longer fits and starts the second buffer.
  const std::string big(5000, 'b');
  for (int i = 0; i < 7; ++i) ASSERT_EQ(WriteLog(LOG_LEVEL_INFO, "%d%s", i, big.c_str()), SIPLOG_OK);
  const std::string huge(30720, 'h');
  EXPECT_EQ(WriteLog(LOG_LEVEL_INFO, "%s", huge.c_str()), SIPLOG_ERR_BUFFER_FULL);
  ASSERT_EQ(WriteLogText(LOG_LEVEL_ERROR, "after"), SIPLOG_OK);
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[0]), "6" + big);
  EXPECT_EQ(Text(lines[1]), "after");
}

// The text has 5001 characters, so WriteLog's format buffer grows from 1024 to 8192 bytes before
// it fits.
TEST_F(LogWriterTest, FiveThousandCharacterTextIsRecordedWhole) {
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 102400), SIPLOG_OK);
  const std::string big(5000, 'b');
  ASSERT_EQ(WriteLog(LOG_LEVEL_ERROR, "%s!", big.c_str()), SIPLOG_OK);
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0]), big + "!");
}

TEST_F(LogWriterTest, StepLinesAndFunctionTrace) {
  ASSERT_EQ(InitializeLogWriter(path_.c_str(), 102400), SIPLOG_OK);
  {
    FunctionTrace trace("-[SIPInputField setMaxLength:]");
    LogStepSuccess("SetServerRandom", "Check pszServerRandom");
    LogStepFailure("SetServerRandom", "Check pszServerRandom", static_cast<int32_t>(0x80070057u));
  }
  ASSERT_EQ(WriteLogText(LOG_LEVEL_ERROR, "end"), SIPLOG_OK);
  auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Text(lines[0]), "Enter function : -[SIPInputField setMaxLength:]");
  EXPECT_EQ(Text(lines[1]), "SetServerRandom - Check pszServerRandom success");
  EXPECT_EQ(Text(lines[2]), "SetServerRandom - Check pszServerRandom failed(0x80070057)");
  EXPECT_NE(lines[2].find("[ERROR]"), std::string::npos);
  EXPECT_EQ(Text(lines[3]), "Leave function : -[SIPInputField setMaxLength:]");
}

TEST(LogWriterCapacity, BufferIsThreeTenthsOfTheCapBounded) {
  EXPECT_EQ(LogWriter::BufferCapacityFor(102400), 30720);
  EXPECT_EQ(LogWriter::BufferCapacityFor(1000), 300);
  // Three tenths of 1048576 would be 314572, so the upper bound applies.
  EXPECT_EQ(LogWriter::BufferCapacityFor(kLogMaxFileCap), kLogMaxBufferCapacity);
}

}  // namespace
