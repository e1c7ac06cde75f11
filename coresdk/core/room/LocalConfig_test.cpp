// The local configuration read from "vavovarevi.ini" in a temporary
// Documents folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "coresdk/core/room/LocalConfig.h"
#include "platform/foundation/sandbox.h"

namespace {

// Gives each test its own folder as the sandbox root, so that Load, which takes no path, finds the
// file the test wrote.
class LocalConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus test name keep tests running in parallel apart; a leftover folder of the
        // same name is removed first.
        root = std::filesystem::temp_directory_path() /
               ("kuvo_ini_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        plat::Sandbox::setRoot(root);
    }
    void TearDown() override
    {
        // The sandbox lets go of the folder before it is deleted.
        plat::Sandbox::setRoot({});
        std::filesystem::remove_all(root);
    }
    void Write(const std::string& text)
    {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the test calls Load.
        std::ofstream(plat::Sandbox::documents() / LOCAL_CONFIG_FILE_NAME) << text;
    }
    std::filesystem::path root;
};

TEST_F(LocalConfigFile, MissingFileLeavesEverythingZero)
{
    CLocalConfig c;
    EXPECT_FALSE(c.Load());
    EXPECT_STREQ(c.szVideoCapture, "");
    EXPECT_EQ(c.nAudioCapMode, 0);
    EXPECT_EQ(c.bOutputAPIInvoke, 0);
    // The path is recorded although no file was there.
    EXPECT_EQ(c.strIniPath, (plat::Sandbox::documents() / LOCAL_CONFIG_FILE_NAME).string());
}

TEST_F(LocalConfigFile, ValuesTable)
{
    // Longer than TEXT_LEN, to show the cut to 99 characters plus terminator.
    const std::string longName(150, 'v');
    // Mixes hexadecimal, octal-looking and plain numbers, because the reader picks the base from
    // the prefix; 7 shows that a switch is stored as 1, not as the number read.
    // OutputCallBackInvoke is left out to check the default.
    Write("[User Settings]\n"
          "VideoCapture=2-Back Camera\n"
          "AudioCapture=12-Mic\n"
          "AudioPlayback=" + longName + "\n"
          "AudioCapMode=0x3\n"
          "[Debug Settings]\n"
          "OutputAPIInvoke=0x1\n"
          "OutputRecvUDPPack=08\n"
          "OutputTransTask=0\n"
          "OutputCodecLog=7\n");
    CLocalConfig c;
    ASSERT_TRUE(c.Load());
    EXPECT_STREQ(c.szVideoCapture, "2-Back Camera");
    EXPECT_EQ(CLocalConfig::SelectedDevice(c.szVideoCapture), 2);   // index 1
    EXPECT_EQ(CLocalConfig::SelectedDevice(c.szAudioCapture), 1);   // "12": only the first character
    EXPECT_EQ(std::string(c.szAudioPlayback), longName.substr(0, 99));
    EXPECT_EQ(c.nAudioCapMode, 3);
    EXPECT_EQ(c.bOutputAPIInvoke, 1);
    EXPECT_EQ(c.bOutputRecvUDPPack, 0);  // "08" reads as octal 0
    EXPECT_EQ(c.bOutputTransTask, 0);
    EXPECT_EQ(c.bOutputCodecLog, 1);
    EXPECT_EQ(c.bOutputCallBackInvoke, 0);
    EXPECT_EQ(CLocalConfig::SelectedDevice(""), 0);
    EXPECT_EQ(CLocalConfig::SelectedDevice("x"), 0);
}

TEST_F(LocalConfigFile, LongPathIsRead)
{
    std::filesystem::path deep = root;
    // Six names of 60 letters with their separators add 366 characters to the root, which passes
    // the 300 asserted below, while each single name stays within the usual file system limit of
    // 255.
    for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    const std::string path = (deep / LOCAL_CONFIG_FILE_NAME).string();
    ASSERT_GT(path.size(), 300u);
    std::ofstream(path) << "[Debug Settings]\nOutputTransBuffer=1\n";
    CLocalConfig c;
    // Calls LoadFrom directly, since Load would look in the sandbox's Documents folder instead of
    // this deep one.
    ASSERT_TRUE(c.LoadFrom(path));
    EXPECT_EQ(c.bOutputTransBuffer, 1);
    EXPECT_EQ(c.strIniPath, path);
}

}  // namespace
