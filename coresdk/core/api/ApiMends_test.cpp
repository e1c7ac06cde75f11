// Where the entries hold against values at their limits: folder texts that
// do not fit with their "/", a lone brace as application GUID, unchecked
// texts that end at an unreadable page, a media side that throws during the
// release or cannot start, and the process locale the start leaves.
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/api/ApiOptions.h"
#include "coresdk/core/api/testsupport/ApiTestSupport.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/runtime/DebugInfo.h"

namespace {

using namespace apitest;

// Passes the length without the closing NUL, as the rows of kind Text demand: they refuse a length
// that counts the NUL. An empty text would be refused for its length of 0.
int32_t OptText(int32_t code, const std::string& text)
{
    return SetSDKOption(code, text.c_str(), static_cast<int32_t>(text.size()));
}

// A folder path of exactly n characters below base, made of short parts.
std::string PathOfLength(const std::string& base, size_t n, bool trailingSlash)
{
    // Each pass adds ten characters and stops with 2 to 11 still to fill, so the last part is
    // never empty, even when its final character becomes the slash. From a base of 40 and n = 254
    // the loop ends at 250 and four 'z' follow. The base has to be at least two characters shorter
    // than n; a longer one comes back uncut.
    std::string path = base;
    while (path.size() + 11 < n) path += "abcdefghi/";
    while (path.size() < n) path += 'z';
    if (trailingSlash) path.back() = '/';
    return path;
}

// Two pages, the second unreadable: a value placed to end at the boundary
// has no NUL after it.
class GuardedValue {
public:
    GuardedValue()
    {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_base = static_cast<char*>(mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Any read past the boundary now faults at once, so a handler that looks for a NUL beyond
        // the given length ends the test run instead of passing by luck.
        if (m_base != MAP_FAILED) mprotect(m_base + m_page, m_page, PROT_NONE);
    }
    ~GuardedValue()
    {
        if (m_base != MAP_FAILED) munmap(m_base, 2 * m_page);
    }
    bool Ok() const { return m_base != MAP_FAILED; }
    // The text must fit in one page. Each call writes up to the same boundary, so the bytes of an
    // earlier value hold only until the next call.
    const char* Place(const std::string& text)
    {
        char* at = m_base + m_page - text.size();
        std::memcpy(at, text.data(), text.size());
        return at;
    }

private:
    size_t m_page = 0;
    char* m_base = static_cast<char*>(MAP_FAILED);
};

// Raises from inside the release, to show that DOVC_Release still finishes and answers 0.
class ThrowingReleaseMedia : public cctest::CRecordingMedia {
public:
    void Release() override { throw std::runtime_error("media release"); }
};

// Reports a non-zero result from Init, which InitSDK has to turn into a failed start.
class FailingStartMedia : public cctest::CRecordingMedia {
public:
    int Init(void*) override { return 7; }
};

using ApiMends = ApiFixture;

TEST_F(ApiMends, FolderTextsMustFitWithTheirSlash)
{
    const std::string base = sandbox.Documents();
    // 254 characters and the "/" fit the 256-byte field; 255 without a "/" do not.
    const std::string fits = PathOfLength(base, 254, false);
    const std::string tooLong = PathOfLength(base, 255, false);
    // This path already ends in "/", so nothing is added and its 255 characters fit beside the
    // NUL.
    const std::string withSlash = PathOfLength(base + "s/", 255, true);
    EXPECT_EQ(OptText(14, fits), 0);
    EXPECT_EQ(coreapi::ReadKeptText(14).value_or(""), fits + "/");
    EXPECT_TRUE(std::filesystem::is_directory(fits));
    EXPECT_EQ(OptText(14, tooLong), 21);
    // A refused text leaves the folder kept before it in place.
    EXPECT_EQ(coreapi::ReadKeptText(14).value_or(""), fits + "/");
    EXPECT_EQ(OptText(14, withSlash), 0);
    EXPECT_EQ(coreapi::ReadKeptText(14).value_or(""), withSlash);

    // Option 20 takes only a folder that exists. Creating this one first makes sure that the
    // refusal below comes from the length and not from a missing directory.
    std::filesystem::create_directories(tooLong);
    EXPECT_EQ(OptText(20, fits), 0);
    EXPECT_EQ(coreapi::ReadKeptText(20).value_or(""), fits + "/");
    EXPECT_EQ(OptText(20, tooLong), 21);
    EXPECT_EQ(OptText(20, PathOfLength(base, 300, false)), 21);
    EXPECT_EQ(coreapi::ReadKeptText(20).value_or(""), fits + "/");
}

TEST_F(ApiMends, LoneBraceIsNoGuid)
{
    // A single brace has no second end to strip, so it reaches the GUID conversion as it is; "{}"
    // below is stripped to an empty text. Both must end as the null GUID.
    EXPECT_EQ(OptText(300, "{"), 0);
    EXPECT_TRUE(IsGuidNull(g_CoreValues.GetAppGuid()));
    EXPECT_EQ(OptText(300, "}"), 0);
    EXPECT_TRUE(IsGuidNull(g_CoreValues.GetAppGuid()));
    EXPECT_EQ(OptText(300, "{}"), 0);
    EXPECT_TRUE(IsGuidNull(g_CoreValues.GetAppGuid()));
}

TEST_F(ApiMends, UncheckedTextsAreReadWithinTheirLength)
{
    GuardedValue guarded;
    ASSERT_TRUE(guarded.Ok());
    // Option 106 works on the media side and needs the start; the other codes used here are also
    // accepted before it.
    Init();
    const std::string kept = "kept-without-nul";
    EXPECT_EQ(SetSDKOption(302, guarded.Place(kept), static_cast<int32_t>(kept.size())), 0);
    EXPECT_EQ(coreapi::ReadKeptText(302).value_or(""), kept);
    const std::string line = "from the application";
    EXPECT_EQ(SetSDKOption(135, guarded.Place(line), static_cast<int32_t>(line.size())), 0);
    EXPECT_NE(sandbox.ReadLog().find("APPLOG\tfrom the application"), std::string::npos);
    const std::string device = "1-Front Camera";
    EXPECT_EQ(SetSDKOption(106, guarded.Place(device), static_cast<int32_t>(device.size())), 0);
    // A one-byte value of an integer option without checks.
    EXPECT_EQ(SetSDKOption(213, guarded.Place("\x05"), 1), 0);
    // The single byte lands in an integer that starts at zero, so 0x05 reads back as 5 with no
    // stray upper bytes.
    EXPECT_EQ(coreapi::ReadKeptOption(213).value_or(-1), 5);
    const std::string file = "renamed.log";
    EXPECT_EQ(SetSDKOption(136, guarded.Place(file), static_cast<int32_t>(file.size())), 0);
    EXPECT_EQ(g_DebugInfo.GetLogFilePath(), sandbox.Documents() + file);
}

TEST_F(ApiMends, MediaThrowingDuringReleaseLeavesNothingBehind)
{
    ThrowingReleaseMedia throwing;
    StartServer();
    server->login->stop();
    // Counted after the server is up and before InitSDK, so the server's own threads belong to the
    // baseline and only the core's threads have to be gone at the end.
    const size_t before = ThreadCount();
    coreapi::SetMediaCenterForInit(&throwing);
    ASSERT_EQ(InitSDK(nullptr, 0), 0);
    ASSERT_EQ(DOVC_Connect("127.0.0.1", server->server->tcpPort()), 0);
    // Waiting for the connect message makes the release meet a live connection and not a
    // half-started one.
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_CONNECT));
    EXPECT_EQ(DOVC_Release(), 0);
    EXPECT_FALSE(coreapi::IsInitialised());
    EXPECT_EQ(coreapi::ControlCenter(), nullptr);
    // After the release the entries must again answer 2, not initialised, although the media side
    // threw.
    EXPECT_EQ(DOVC_Connect("127.0.0.1", server->server->tcpPort()), 2);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }, 10s)) << ThreadCount() << " vs " << before;
    // A second start proves that the broken release left no state that blocks a new one.
    Init();
    EXPECT_TRUE(coreapi::IsInitialised());
}

TEST_F(ApiMends, StartThatFailsIsTakenDownWhole)
{
    FailingStartMedia failing;
    // A first thread makes the sanitizers start their own helpers now, so
    // that the count below holds them.
    std::thread([] {}).join();
    const size_t before = ThreadCount();
    coreapi::SetMediaCenterForInit(&failing);
    // The media side's own code 7 does not reach the caller; the start answers -1.
    EXPECT_EQ(InitSDK(nullptr, 0), -1);
    EXPECT_FALSE(coreapi::IsInitialised());
    EXPECT_EQ(coreapi::ControlCenter(), nullptr);
    // There is nothing left to release after a failed start, so the release answers 2 like any
    // entry before InitSDK.
    EXPECT_EQ(DOVC_Release(), 2);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }, 10s)) << ThreadCount() << " vs " << before;
    Init();
    EXPECT_TRUE(coreapi::IsInitialised());
}

TEST_F(ApiMends, StartTakesOnlyTheCharacterClassesFromTheEnvironment)
{
    // The call is a probe for the locale, but it also switches the process to it when it succeeds,
    // so the next line goes back to "C" before the start is tested.
    if (std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) GTEST_SKIP() << "no comma-decimal locale here";
    std::setlocale(LC_ALL, "C");
    // Set before Init, because the start reads the locale from the environment; removed right
    // after it so that later tests do not inherit it.
    setenv("LC_ALL", "de_DE.utf8", 1);
    Init();
    unsetenv("LC_ALL");
    char text[16];
    // With a German numeric locale this would print "1,5", and strtod below would stop at the
    // point and return 2.
    std::snprintf(text, sizeof(text), "%.1f", 1.5);
    EXPECT_STREQ(text, "1.5");
    EXPECT_EQ(std::strtod("2.5", nullptr), 2.5);
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
