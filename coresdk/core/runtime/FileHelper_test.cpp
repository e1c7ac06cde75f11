/*
 * Runs the file helpers against real files in a temporary folder made for each test. Names are
 * passed in as GB18030, and the results are checked through std::filesystem under their UTF-8
 * spelling, which shows that the conversion took place. The cases also cover the mode of new
 * folders, the 255-character prefix limit and the removal of the probe file.
 */
#include "coresdk/core/runtime/FileHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// "测试" in GB18030 and in UTF-8.
const std::string kGbName = "\xB2\xE2\xCA\xD4";
const std::string kUtf8Name = "\xE6\xB5\x8B\xE8\xAF\x95";

class FileHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/coresdk-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Gives the owner full rights on the root again before deleting. The error_code overloads
        // report failures without throwing.
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    static unsigned Mode(const fs::path& p)
    {
        struct stat st {};
        stat(p.c_str(), &st);
        // Drops the file type bits and keeps the permission and special bits.
        return st.st_mode & 07777;
    }
    fs::path root;
};

TEST_F(FileHelperTest, MultiByteFileNames)
{
    const std::string gbPath = root.string() + "/" + kGbName + ".txt";
    const fs::path onDisk = root / (kUtf8Name + ".txt");
    EXPECT_EQ(IsFileExist(gbPath.c_str()), 0);
    ASSERT_EQ(CreateEmptyFile(gbPath.c_str()), 1);
    EXPECT_TRUE(fs::exists(onDisk));  // the name reached the system as UTF-8
    EXPECT_EQ(IsFileExist(gbPath.c_str()), 1);
    EXPECT_EQ(IsFileExist(root.c_str()), 0);  // a folder is not a file

    const std::string renamed = root.string() + "/" + kGbName + "2.txt";
    EXPECT_EQ(RenameFile(gbPath.c_str(), renamed.c_str()), 0);
    EXPECT_TRUE(fs::exists(root / (kUtf8Name + "2.txt")));
    EXPECT_EQ(RemoveFile(renamed.c_str()), 0);
    // The file is already gone, so a second removal must fail.
    EXPECT_NE(RemoveFile(renamed.c_str()), 0);

    // Text that is not GB18030 fails like a missing file.
    const std::string bad = root.string() + "/\x81";
    // 0x81 begins a multi-byte character, and here nothing follows it.
    EXPECT_EQ(CreateEmptyFile(bad.c_str()), 0);
    EXPECT_EQ(IsFileExist(bad.c_str()), 0);
    EXPECT_EQ(IsDirectoryExist(root.c_str()), 1);
    EXPECT_EQ(IsDirectoryExist((root / "none").c_str()), 0);
}

TEST_F(FileHelperTest, SlashInsideTwoByteCharacterIsNotFound)
{
    const char text[] = "\x81/a/b";
    // The bytes 0x81 and '/' at offsets 0 and 1 form one character and 'a' is at 2, so the first
    // real '/' is at 3.
    EXPECT_EQ(StrChrMultiByte(text, '/'), text + 3);
    EXPECT_EQ(StrChrMultiByte("abc", '/'), nullptr);
    char masked[] = "x\xB2\xE2y\x81";  // a last lone byte stays as it is
    MaskDoubleByteChars(masked, '#');
    EXPECT_STREQ(masked, "x##y\x81");
}

TEST_F(FileHelperTest, CreateDirectoryPathModes)
{
    // Under a world-writable folder the new folders stay private.
    fs::path open = root / "open";
    fs::create_directory(open);
    // Set explicitly, because the umask may narrow the mode that create_directory gives.
    fs::permissions(open, fs::perms::all);
    ASSERT_EQ(Mode(open), 0777u);
    std::string path = open.string() + "/a/" + kGbName + "/c/";
    ASSERT_EQ(CreateDirectoryPath(path.c_str()), 0);
    for (const fs::path& p : {open / "a", open / "a" / kUtf8Name, open / "a" / kUtf8Name / "c"}) {
        ASSERT_TRUE(fs::is_directory(p)) << p;
        EXPECT_EQ(Mode(p), 0700u) << p;
    }
    // The part after the last '/' is not created.
    ASSERT_EQ(CreateDirectoryPath((open.string() + "/x/file.txt").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(open / "x"));
    EXPECT_FALSE(fs::exists(open / "x" / "file.txt"));
    // A failing mkdir is reported.
    fs::path locked = root / "locked";
    fs::create_directory(locked);
    // The owner may read and enter but not write, so creating an entry inside fails.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root is not held back by permission bits, so these checks would not hold for it.
    if (geteuid() != 0) {
        EXPECT_NE(CreateDirectoryPath((locked.string() + "/sub/").c_str()), 0);
        // The folder exists and can be opened, so it is the probe file that fails here.
        EXPECT_EQ(IsDirectoryWritable((locked.string() + "/").c_str()), 0);
    }
}

TEST_F(FileHelperTest, CreateDirectoryPathPrefixLengthLimit)
{
    // A prefix of 255 characters is made; a longer one is refused instead of
    // being cut to some other folder's name.
    struct Case {
        size_t prefixLength;
        bool made;
    } cases[] = {{255, true}, {256, false}, {300, false}};
    for (const Case& c : cases) {
        // Root plus '/' is the fixed part, and the name fills the prefix up to the wanted length.
        // With 26 characters of head, 255 needs a name of 229.
        const size_t head = root.string().size() + 1;
        ASSERT_LT(head, c.prefixLength);
        // The letter depends on the length: 255 gives 'v', 256 gives 'w' and 300 gives 'o'. The
        // folder made in the first case therefore cannot be mistaken for a cut name in a later
        // one.
        const std::string name(c.prefixLength - head, static_cast<char>('a' + c.prefixLength % 26));
        const std::string path = root.string() + "/" + name + "/";
        // Cleared so that the value checked below comes from this call.
        errno = 0;
        const int rc = CreateDirectoryPath(path.c_str());
        if (c.made) {
            EXPECT_EQ(rc, 0) << c.prefixLength;
            EXPECT_TRUE(fs::is_directory(root / name)) << c.prefixLength;
        } else {
            EXPECT_NE(rc, 0) << c.prefixLength;
            EXPECT_EQ(errno, ENAMETOOLONG) << c.prefixLength;
            // The name cut to a 255-character prefix must not have been created either.
            EXPECT_FALSE(fs::exists(root / name.substr(0, 255 - head))) << c.prefixLength;
        }
    }
}

TEST_F(FileHelperTest, DirectoryWritableLeavesNoProbe)
{
    std::string dir = root.string() + "/rec/" + kGbName + "/";
    // Neither "rec" nor the folder below it exists yet, so the call has to create both before it
    // probes.
    EXPECT_EQ(IsDirectoryWritable(dir.c_str()), 1);
    fs::path made = root / "rec" / kUtf8Name;
    ASSERT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
}

}  // namespace
