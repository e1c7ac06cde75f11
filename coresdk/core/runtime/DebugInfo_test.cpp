/*
 * Runs the log on CDebugInfo objects local to each test, and checks the clock, error and folder
 * helpers of the platform layer. The fixture points the sandbox at a fresh temporary folder and
 * collects the system log through a hook, while Sink stands in for the receiver of lines and can
 * refuse them or log again. Hook and sandbox root are process-wide, so TearDown resets both before
 * it deletes the folder. The platform test has no fixture and sets and resets its own root.
 */
#include "coresdk/core/runtime/DebugInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/runtime/Platform.h"
#include "platform/foundation/sandbox.h"

namespace {

namespace fs = std::filesystem;

struct Captured {
    uint32_t level;
    std::string text;
};

// A sink that takes lines while accept is set and records what it took.
struct Sink {
    bool accept = true;
    // Counts refused offers too, while lines holds only what was taken.
    int offers = 0;
    std::vector<Captured> lines;
    CDebugInfo* relog = nullptr;  // logs again from inside the sink when set

    // Static so that it fits LogSinkFunc; the object comes back through the user pointer.
    static int Take(uint32_t level, uint32_t time, uint32_t ms, const char* text, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        ++self->offers;
        // The two bounds would catch a time left at zero or seconds passed in place of
        // milliseconds.
        EXPECT_GT(time, 1600000000u);
        EXPECT_LT(ms, 1000u);
        // This does not recurse without end, because the log sees that it is inside a sink and
        // does not offer the nested line.
        if (self->relog != nullptr) self->relog->LogDebugInfo("nested %s", text);
        if (!self->accept) return 1;
        self->lines.push_back({level, text});
        return 0;
    }
};

std::vector<std::string> SystemLog;
void CaptureSystemLog(const char* text, void*) { SystemLog.emplace_back(text); }

class DebugInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/coresdk-log-XXXXXX";
        // mkdtemp writes the real name over the X characters in tmpl, so the array must be
        // writable.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        plat::Sandbox::setRoot(root);
        SystemLog.clear();
        SetDebugOutputHook(&CaptureSystemLog, nullptr);
    }
    void TearDown() override
    {
        SetDebugOutputHook(nullptr, nullptr);
        plat::Sandbox::setRoot({});
        fs::remove_all(root);
    }

    std::string LogPath()
    {
        char folder[256];
        GetModuleFileName(GetModuleHandle(), folder, sizeof(folder));
        // The folder already ends in '/', so the name is appended directly.
        return std::string(folder) + CORE_LOG_FILE_NAME;
    }

    static std::string ReadFile(const std::string& path)
    {
        // Binary mode keeps the "\r\n" line ends visible to the checks. A missing file reads as
        // empty text.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path root;
};

TEST_F(DebugInfoTest, ThresholdLineFormatAndFileLocation)
{
    const std::string path = LogPath();
    EXPECT_EQ(path, (plat::Sandbox::documents() / "DerOdudCore.log").string());
    { std::ofstream(path) << "old start\n"; }

    // A fresh log is enabled, has threshold 4 and does not keep refused lines; the steps below
    // build on that.
    CDebugInfo log;
    Sink sink;
    log.SetLogSink(&Sink::Take, &sink);
    log.SetLogFilePath(path.c_str(), 1);  // a new start removes the old file
    // Setting the path creates nothing; the file appears with the first line written.
    EXPECT_FALSE(fs::exists(path));

    // Level 3 is below the threshold of 4, so the line must reach none of the three outputs.
    log.LogDebugInfoEx(3, "dropped %d", 3);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(sink.offers, 0);
    EXPECT_TRUE(SystemLog.empty());

    log.LogDebugInfoEx(4, "hello %d", 5);
    log.LogDebugInfo("%s", "100% literal");
    const std::string file = ReadFile(path);
    std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\(\d{3}\)\]\t)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(file, m, line)) << file;
    EXPECT_EQ(m.position(0), 0);
    // The whole file has to match, so it holds exactly two stamped lines and nothing else.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"((\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\(\d{3}\)\]\t[^\r\n]*\r\n){2})"))) << file;
    EXPECT_NE(file.find("\thello 5\r\n"), std::string::npos);
    EXPECT_NE(file.find("\t100% literal\r\n"), std::string::npos);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0].level, 4u);
    EXPECT_EQ(sink.lines[0].text, "hello 5");
    EXPECT_EQ(SystemLog, (std::vector<std::string>{"hello 5", "100% literal"}));

    // A higher threshold drops level-4 lines; a switched-off log drops all.
    log.SetLevelThreshold(5);
    log.LogDebugInfo("not at 4");
    log.LogDebugInfoEx(5, "at 5");
    log.SetLevelThreshold(4);
    log.SetEnabled(false);
    log.LogDebugInfoEx(9, "off");
    EXPECT_EQ(SystemLog.back(), "at 5");
    // The three are "hello 5", "100% literal" and "at 5".
    EXPECT_EQ(sink.lines.size(), 3u);

    // Another file name in the same folder; names that leave it are refused.
    log.SetEnabled(true);
    EXPECT_TRUE(log.SetLogFileName("other.log"));
    EXPECT_EQ(log.GetLogFilePath(), (plat::Sandbox::documents() / "other.log").string());
    EXPECT_FALSE(log.SetLogFileName("../escape.log"));
    EXPECT_FALSE(log.SetLogFileName(".."));
    log.LogDebugInfo("second file");
    EXPECT_NE(ReadFile(log.GetLogFilePath()).find("second file"), std::string::npos);
    // The line must go to the new file only.
    EXPECT_EQ(ReadFile(path).find("second file"), std::string::npos);
}

TEST_F(DebugInfoTest, LongTextIsCutAt8191)
{
    CDebugInfo log;
    Sink sink;
    log.SetLogSink(&Sink::Take, &sink);
    std::string big(10000, 'a');
    // No path is set here, so the sink shows the cut: 10000 characters become 8191 plus the
    // terminator.
    log.LogDebugInfo("%s", big.c_str());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].text.size(), LOG_TEXT_BUFFER_SIZE - 1);
}

TEST_F(DebugInfoTest, PendingLinesAreCappedAndFlushedInOrder)
{
    CDebugInfo log;
    Sink sink;
    sink.accept = false;
    log.SetLogSink(&Sink::Take, &sink);

    log.LogDebugInfo("before keep");  // refused, not kept: keep pending is off
    EXPECT_EQ(log.GetPendingCount(), 0u);
    log.SetKeepPending(true);
    for (int i = 0; i < 1500; ++i) {
        log.LogDebugInfo("line %d", i);
        ASSERT_LE(log.GetPendingCount(), LOG_PENDING_MAX);
    }
    EXPECT_EQ(log.GetPendingCount(), 1001u);

    sink.accept = true;
    // The waiting lines go out first and this one last, which makes 1001 + 1 = 1002.
    log.LogDebugInfo("now");
    ASSERT_EQ(sink.lines.size(), 1002u);
    for (size_t i = 0; i < 1001; ++i) EXPECT_EQ(sink.lines[i].text, "line " + std::to_string(499 + i));
    EXPECT_EQ(sink.lines.back().text, "now");
    EXPECT_EQ(log.GetPendingCount(), 0u);

    // Without a sink every line waits; Release frees them.
    log.SetLogSink(nullptr, nullptr);
    log.LogDebugInfo("waiting");
    EXPECT_EQ(log.GetPendingCount(), 1u);
    log.Release();
    EXPECT_EQ(log.GetPendingCount(), 0u);
}

TEST_F(DebugInfoTest, SinkThatLogsAgainDoesNotDeadlock)
{
    const std::string path = LogPath();
    // Runs on a thread of its own, so that a deadlock shows up as a timeout instead of hanging the
    // test.
    auto done = std::async(std::launch::async, [&] {
        CDebugInfo log;
        log.SetLogFilePath(path.c_str(), 1);
        log.SetKeepPending(true);
        log.LogDebugInfo("pending one");  // no sink yet: waits
        Sink sink;
        sink.relog = &log;
        log.SetLogSink(&Sink::Take, &sink);
        log.LogDebugInfo("current");  // flushes the pending line, then offers itself
        // The two nested lines are neither offered to the sink nor kept, although keeping is on.
        // That leaves two taken lines and an empty list.
        EXPECT_EQ(sink.lines.size(), 2u);
        EXPECT_EQ(log.GetPendingCount(), 0u);
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the log deadlocked";
        // Returning would not work here: the destructor of a future from std::async waits for its
        // task, which would hang as well.
        std::_Exit(1);
    }
    // Passes on an exception from the task, if there was one.
    done.get();
    const std::string file = ReadFile(path);
    EXPECT_NE(file.find("\tnested pending one\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\tnested current\r\n"), std::string::npos) << file;
}

TEST_F(DebugInfoTest, LinesFromManyThreadsStayWhole)
{
    const std::string path = LogPath();
    CDebugInfo log;
    log.SetLogFilePath(path.c_str(), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.LogDebugInfo("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    std::istringstream in(ReadFile(path));
    std::string line;
    int count = 0;
    // getline removes the "\n" but leaves the "\r", so the pattern ends with it.
    std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\(\d{3}\)\]\tthread \d line \d+\r)");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    // 8 threads with 200 lines each.
    EXPECT_EQ(count, 1600);
}

TEST(Platform, TickCountTimeAndModuleFolder)
{
    uint32_t first = GetTickCount();
    EXPECT_GE(first, 1u);  // 1 on the very first call of the process
    EXPECT_LT(first, 60000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t later = GetTickCount();
    // One millisecond less than the sleep leaves room for rounding; the upper bound leaves room
    // for a busy machine.
    EXPECT_GE(later - first, 19u);
    EXPECT_LT(later - first, 5000u);

    SetTickCountOverride([]() -> uint32_t { return 42; });
    EXPECT_EQ(GetTickCount(), 42u);
    // Null returns to the real clock, which must not be behind its earlier reading.
    SetTickCountOverride(nullptr);
    EXPECT_GE(GetTickCount(), later);

    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    EXPECT_GE(utc.wYear, 2024);
    EXPECT_GE(utc.wMonth, 1);
    EXPECT_LE(utc.wMonth, 12);
    EXPECT_LE(utc.wDayOfWeek, 6);
    EXPECT_LE(utc.wMilliseconds, 999);
    EXPECT_EQ(utc.wMinute % 15, local.wMinute % 15);  // zones differ by quarter hours

    // Cleared first, so that ENOENT can only come from the access call below.
    errno = 0;
    EXPECT_EQ(access("/nonexistent/file", R_OK), -1);
    EXPECT_EQ(GetLastError(), ENOENT);
    EXPECT_TRUE(IsConnectInProgressError(EINPROGRESS));
    EXPECT_TRUE(IsWouldBlockError(EWOULDBLOCK));
    EXPECT_FALSE(IsConnectInProgressError(ECONNREFUSED));
    EXPECT_EQ(GetModuleHandle(), nullptr);

    char tmpl[] = "/tmp/coresdk-mod-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    plat::Sandbox::setRoot(tmpl);
    char buf[512];
    uint32_t n = GetModuleFileName(nullptr, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), plat::Sandbox::documents().string() + "/");
    EXPECT_EQ(n, std::strlen(buf));
    char small[6];
    // Six bytes take five characters and the terminator. The result is the number copied, not the
    // full length.
    EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof(small)), 5u);
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 5));
    plat::Sandbox::setRoot({});
    std::filesystem::remove_all(tmpl);
}

}  // namespace
