/*
 * Checks the two Documents files through LogUtil and, where the exact bytes matter, by reading
 * them directly. The tests cover refused names, whole replacement of the branch record, splitting
 * at the first "#", encoding detection and the log's size limits. Each test has its own sandbox,
 * so files start out absent. The last test runs the bridge's branch commands on the real files,
 * with a web view and controller put together by hand instead of a launched application.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testsupport/BridgeTestPage.h"
#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/testsupport/TestSupport.h"
#include "app/bizlog/LogUtil.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/sandbox.h"

using namespace testsupport;

namespace {

// Reads the raw bytes without LogUtil's encoding step, so a test sees what was really stored. A
// missing file gives an empty text.
std::string content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogUtilTest : public ::testing::Test {
 protected:
  TempApp app;  // a fresh sandbox per test
};

}  // namespace

TEST_F(LogUtilTest, FilesLiveInDocumentsAndAreCreatedEmpty) {
  EXPECT_EQ(LogUtil::getDocumentDirectory(), plat::Sandbox::documents());
  EXPECT_EQ(LogUtil::getLogFilePath(), plat::Sandbox::documents() / "KUVO_Log.txt");
  EXPECT_EQ(LogUtil::getMobileFilePath(), plat::Sandbox::documents() / "KUVO_Temp.txt");
  // Asking for a path must not create the file; only createFiles() below does.
  EXPECT_FALSE(std::filesystem::exists(LogUtil::getLogFilePath()));
  LogUtil::createFiles();
  EXPECT_TRUE(std::filesystem::exists(LogUtil::getLogFilePath()));
  EXPECT_EQ(std::filesystem::file_size(LogUtil::getMobileFilePath()), 0u);

  // createFile keeps what is there.
  std::ofstream(LogUtil::getLogFilePath()) << "kept";
  EXPECT_EQ(LogUtil::createFile("KUVO_Log.txt"), LogUtil::getLogFilePath());
  EXPECT_EQ(content(LogUtil::getLogFilePath()), "kept");

  // Names that would leave Documents are refused and touch nothing.
  for (const char* bad : {"", ".", "..", "../escape.txt", "sub/x.txt"}) {
    EXPECT_TRUE(LogUtil::createFile(bad).empty()) << bad;
    // Writing and clearing take the same bad names, since each has to refuse them itself or
    // through createFile.
    LogUtil::writeFile(bad, "x", false);
    LogUtil::clearFile(bad);
  }
  // "../escape.txt" would have landed here, one level above Documents.
  EXPECT_FALSE(std::filesystem::exists(plat::Sandbox::root() / "escape.txt"));
}

TEST_F(LogUtilTest, BranchRecordIsReplacedWhole) {
  LogUtil::writeBranchInfo("0101", "Centre");
  EXPECT_EQ(content(LogUtil::getMobileFilePath()), "0101#Centre");  // 11 bytes, no line end
  EXPECT_EQ(std::filesystem::file_size(LogUtil::getMobileFilePath()), 11u);

  // A long record followed by a short one: an overwrite that did not shorten the file would leave
  // the long record's tail behind "3#S".
  LogUtil::writeBranchInfo("0202 a much longer branch number", "North Gate Sub-Branch");
  LogUtil::writeBranchInfo("3", "S");
  EXPECT_EQ(LogUtil::readBranchInfo(), std::optional<std::string>("3#S"));
  EXPECT_FALSE(LogUtil::isMobileEmpty());

  // The replacement goes through a temporary file: none is left behind, and a left-over
  // one from an interrupted write does not disturb the next.
  const std::string leftOver = "KUVO_Temp.txt.tmp.1.0";
  std::ofstream(plat::Sandbox::documents() / leftOver) << "half";
  LogUtil::writeBranchInfo("0101", "中心支行");
  EXPECT_EQ(LogUtil::readBranchInfo(), std::optional<std::string>("0101#中心支行"));
  // Skips the planted left-over and fails on any other temporary name, which would mean that a
  // replacement was not completed.
  for (const auto& e : std::filesystem::directory_iterator(plat::Sandbox::documents())) {
    std::string name = e.path().filename().string();
    if (name != leftOver) {
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << e.path();
    }
  }

  // Appending writes at the end, without a line end.
  LogUtil::writeFile("other.txt", "a", true);
  LogUtil::writeFile("other.txt", "b", true);
  EXPECT_EQ(content(plat::Sandbox::documents() / "other.txt"), "ab");
}

// The second text holds a "#" of its own, so splitting at the last one would give "0101#Centre "
// and "2".
TEST_F(LogUtilTest, HashInsideABranchTextKeepsBothTexts) {
  LogUtil::writeBranchInfo("0101", "Centre #2");
  std::optional<std::string> saved = LogUtil::readBranchInfo();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "0101#Centre #2");
  auto texts = LogUtil::splitBranchInfo(*saved);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->first, "0101");
  EXPECT_EQ(texts->second, "Centre #2");

  LogUtilBusinessLog log;
  // Goes through the interface the bridge uses, which must split the record the same way as
  // splitBranchInfo.
  auto viaSeam = log.readBranchTexts();
  ASSERT_TRUE(viaSeam);
  EXPECT_EQ(viaSeam->first, "0101");
  EXPECT_EQ(viaSeam->second, "Centre #2");
  LogUtil::clearFile(LogUtil::kBranchFileName);
  // The cleared file exists but is empty, so it has no "#" and gives no texts.
  EXPECT_FALSE(log.readBranchTexts().has_value());

  // A lone separator is still a record, with two empty texts; only a missing separator gives
  // nothing.
  auto empty = LogUtil::splitBranchInfo("#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
  EXPECT_FALSE(LogUtil::splitBranchInfo("no separator").has_value());
}

TEST_F(LogUtilTest, ReadingDetectsTheEncodingAndBlankness) {
  EXPECT_FALSE(LogUtil::readBranchInfo().has_value());  // no file
  EXPECT_TRUE(LogUtil::isMobileEmpty());
  EXPECT_TRUE(LogUtil::isLogFileEmpty());

  // "中心" in GB18030.
  std::ofstream(LogUtil::getMobileFilePath(), std::ios::binary) << "01#\xD6\xD0\xD0\xC4";
  // The four bytes after "01#" are not valid UTF-8, so the reader falls back to GB18030 and
  // returns UTF-8.
  EXPECT_EQ(LogUtil::readBranchInfo(), std::optional<std::string>("01#中心"));

  std::ofstream(LogUtil::getLogFilePath(), std::ios::binary) << " \t\r\n \n";
  EXPECT_TRUE(LogUtil::isLogFileEmpty());
  // One visible character among the line ends is enough to make the file not blank.
  std::ofstream(LogUtil::getLogFilePath(), std::ios::binary) << "\n x\n";
  EXPECT_FALSE(LogUtil::isLogFileEmpty());

  // Bytes that are neither UTF-8 nor GB18030 read as absent.
  std::ofstream(LogUtil::getMobileFilePath(), std::ios::binary) << "\xFF\xFF\xFF";
  EXPECT_FALSE(LogUtil::readBranchInfo().has_value());
  // Blank here means that no readable text was found, although the file holds three bytes.
  EXPECT_TRUE(LogUtil::isMobileEmpty());
}

TEST_F(LogUtilTest, BusinessLogLinesAndClearing) {
  LogUtil::clearLogFile();  // with no file: an empty one
  EXPECT_TRUE(std::filesystem::exists(LogUtil::getLogFilePath()));
  EXPECT_EQ(std::filesystem::file_size(LogUtil::getLogFilePath()), 0u);

  LogUtil::writeBusinessLog("上传文件异常: [-1004]Could not connect");
  // The carriage return and the line feed each become one blank, hence the two blanks expected
  // between the words.
  LogUtil::writeBusinessLog("two\r\nlines");
  std::string text = content(LogUtil::getLogFilePath());
  std::istringstream lines(text);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  // A third read must fail, which proves that the two calls made exactly two lines.
  EXPECT_FALSE(std::getline(lines, l3));
  EXPECT_EQ(l1.substr(0, 1), "[");
  EXPECT_NE(l1.find("] 上传文件异常: [-1004]Could not connect"), std::string::npos) << l1;
  EXPECT_NE(l2.find("] two  lines"), std::string::npos) << l2;
  EXPECT_FALSE(LogUtil::isLogFileEmpty());

  LogUtil::clearLogFile();
  EXPECT_EQ(std::filesystem::file_size(LogUtil::getLogFilePath()), 0u);
  EXPECT_TRUE(LogUtil::isLogFileEmpty());

  // The log never grows past its limit; long lines are cut at a character boundary.
  std::string big(3000, 'x');
  big += "中";
  big += std::string(3000, 'y');
  // Each line is cut to 4096 bytes plus its line end. 63 of them take 258111 bytes and a 64th
  // would pass 262144, so the 200 calls start the log afresh three times.
  for (int i = 0; i < 200; ++i) LogUtil::writeBusinessLog(big);
  EXPECT_LE(std::filesystem::file_size(LogUtil::getLogFilePath()), LogUtil::kLogFileLimit);
  LogUtil::writeBusinessLog(std::string(4080, 'z') + "中中中中");
  std::string last = content(LogUtil::getLogFilePath());
  EXPECT_LE(last.size(), LogUtil::kLogFileLimit);
  // Starts before the final line end, so it finds the one that closes the line before; with no
  // such line end, the last line begins at 0.
  size_t start = last.rfind('\n', last.size() - 2);
  std::string lastLine = last.substr(start == std::string::npos ? 0 : start + 1);
  // 4096 bytes of text, time stamp included, and the line end.
  EXPECT_LE(lastLine.size(), 4097u);
  EXPECT_EQ(lastLine.back(), '\n');
}

// The bridge's branch commands with the real files behind them.
TEST_F(LogUtilTest, BridgeSavesAndReadsTheBranch) {
  // No application is launched here, so the test binds the main loop to its own thread and gives
  // it a virtual clock.
  plat::MainLoop::main().bindToCurrentThread();
  plat::MainLoop::main().setClock(std::make_shared<plat::VirtualClock>());
  // Serves as the page's address and as the initiator of the commands. The page comes from a
  // string below, so nothing has to listen on this port.
  const char* start = "http://127.0.0.1:1/start";
  app.writeConfig(dict({{"defaultServerNo", integer(0)}, {"servers", array({server(start, integer(9000))})}}));
  auto vc = std::make_shared<MainViewController>();
  vc->view();
  // Puts the real files behind the bridge's business log.
  vc->features.businessLog = std::make_shared<LogUtilBusinessLog>();
  vc->myWebView = std::make_shared<plat::WebView>();
  // The web view refers to the controller from here on; the link is cut again at the end of the
  // test.
  vc->myWebView->setDelegate(vc.get());
  vc->myWebView->loadHTMLString(recorderPage({"cb"}), start);
  plat::MainLoop::main().drain();

  // True means that the address was taken as a command, not that anything was saved: the refused
  // calls below return true as well.
  EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest("objc://saveBranchInfo?0101?Centre"), *vc, start));
  EXPECT_EQ(content(LogUtil::getMobileFilePath()), "0101#Centre");
  EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest("objc://saveBranchInfo?only"), *vc, start));
  EXPECT_EQ(content(LogUtil::getMobileFilePath()), "0101#Centre");  // too few parts
  // A "#" in the first text would move its rest into the second text on reading: refused.
  EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest("objc://saveBranchInfo?01#02?Centre"), *vc, start));
  // A first text that is only "#" is refused too, and the earlier record stays as it was.
  EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest("objc://saveBranchInfo?#?Centre"), *vc, start));
  EXPECT_EQ(content(LogUtil::getMobileFilePath()), "0101#Centre");

  size_t before = vc->myWebView->journal().size();
  EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest("objc://nearbyBranch?cb"), *vc, start));
  ASSERT_EQ(vc->myWebView->journal().size(), before + 1);
  // Only the last two arguments come from the file, as the saved record split in two. The position
  // and the two texts before them hold what the bridge sends when no location is known.
  EXPECT_EQ(vc->myWebView->journal().back().script,
            "cb('0.000000,0.000000','(null)','(null)','0101','Centre')");
  // Reads the same call from the page's side, which shows that the script also ran with its
  // arguments intact.
  EXPECT_EQ(vc->myWebView->evaluateInFrame(0, "got[got.length-1].join('|')"),
            "cb|0.000000,0.000000|(null)|(null)|0101|Centre");

  JavaScriptFromOC::resetForTesting();
  // Unlinks the controller before both objects are released.
  vc->myWebView->setDelegate(nullptr);
}
