/*
 * Checks property list reading and writing, and the user defaults stored through them, against
 * real files in a temporary sandbox. A shared fixture points the sandbox root at a fresh folder
 * before each test and removes it afterwards. The property list tests parse one sample document,
 * send it through both formats and feed in damaged input. The defaults tests open further objects
 * on the same file to tell saved values from those held in memory.
 */
#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "platform/foundation/sandbox.h"
#include "platform/foundation/user_defaults.h"

namespace fs = std::filesystem;

namespace {

// The keys are deliberately not in alphabetical order, so a reader that sorted them would fail the
// order checks. The same port appears once as text and once as an integer.
const char kConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>servers</key>
  <array>
    <dict>
      <key>indexUrl</key><string>http://127.0.0.1:8080/index.html</string>
      <key>videoServerPort</key><string>5060</string>
      <key>cookieDomain</key><string>中文.example</string>
    </dict>
    <dict>
      <key>videoServerPort</key><integer>5060</integer>
      <key>negative</key><integer>-42</integer>
      <key>ratio</key><real>0.5</real>
      <key>on</key><true/>
      <key>blob</key><data>AAEC</data>
    </dict>
  </array>
  <key>defaultServerNo</key><integer>1</integer>
  <key>aardvark</key><string>last</string>
</dict>
</plist>
)";

// Both suite names below are aliases of this one fixture, so their tests share the setup while
// being reported separately.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
        // tmpl holds the real folder name only after the call.
        std::string tmpl = (fs::temp_directory_path() / "plist-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        plat::Sandbox::setRoot(root_);
    }
    void TearDown() override {
        // The override is dropped before the folder is deleted, so the sandbox does not keep
        // pointing at a removed path.
        plat::Sandbox::setRoot({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

using PropertyList = TempRoot;
using UserDefaults = TempRoot;

TEST_F(PropertyList, ReadsValuesInFileOrder) {
    fs::path file = root_ / "kuvo-config.plist";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(file) << kConfig;
    auto v = plat::readPlistFile(file);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->isDictionary());
    EXPECT_EQ(v->keys(), (std::vector<std::string>{"servers", "defaultServerNo", "aardvark"}));
    EXPECT_EQ((*v)["defaultServerNo"].integerValue(), 1);
    const auto& servers = (*v)["servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].keys(), (std::vector<std::string>{"indexUrl", "videoServerPort", "cookieDomain"}));
    EXPECT_EQ(servers[0]["indexUrl"].stringValue(), "http://127.0.0.1:8080/index.html");
    EXPECT_EQ(servers[0]["cookieDomain"].asString(), "中文.example");
    // A port as numeric text and as a number read the same.
    EXPECT_EQ(servers[0]["videoServerPort"].intValue(), 5060);
    EXPECT_EQ(servers[1]["videoServerPort"].intValue(), 5060);
    EXPECT_EQ(servers[1]["negative"].asInt64(), -42);
    EXPECT_DOUBLE_EQ(servers[1]["ratio"].asDouble(), 0.5);
    EXPECT_TRUE(servers[1]["on"].boolValue());
    EXPECT_EQ(servers[1]["blob"].asData(), (plat::PlistValue::Bytes{0, 1, 2}));
    // Missing keys and indexes are null, not a crash.
    EXPECT_TRUE(servers[5]["indexUrl"].isNull());
    // The second server has no indexUrl, so stringValue is called on the shared null node and is
    // absent, not an empty text.
    EXPECT_EQ(servers[1]["indexUrl"].stringValue(), std::nullopt);
}

// Equality of PlistValue depends on entry order, so these comparisons cover the order of nested
// keys as well as the values.
TEST_F(PropertyList, XmlAndBinaryRoundTripKeepOrder) {
    auto v = plat::parsePlist(std::string_view(kConfig));
    ASSERT_TRUE(v);
    auto xml = plat::writePlistXml(*v);
    ASSERT_TRUE(xml);
    EXPECT_EQ(plat::parsePlist(*xml), v);
    auto bin = plat::writePlistBinary(*v);
    ASSERT_TRUE(bin);
    auto fromBin = plat::parsePlist(bin->data(), bin->size());
    ASSERT_TRUE(fromBin);
    EXPECT_EQ(*fromBin, *v);
    EXPECT_EQ(fromBin->keys(), v->keys());

    EXPECT_FALSE(plat::parsePlist(std::string_view("<plist><dict><key>a</key>")));
    // Ten bytes with the binary signature, well short of the 40 that a header and trailer need, so
    // the structural walk refuses it before libplist is called.
    EXPECT_FALSE(plat::parsePlist(std::string_view("bplist00\xff\xff")));
    EXPECT_FALSE(plat::parsePlist(std::string_view("")));
    EXPECT_FALSE(plat::readPlistFile(root_ / "missing.plist"));
}

// Patches a valid binary file so that first a key and then a value contains a NUL, as both are
// text objects that the check must reach.
TEST_F(PropertyList, BinaryTextWithNulIsRefusedNotFatal) {
    for (const char* where : {"key", "value"}) {
        SCOPED_TRACE(where);
        auto bin = plat::writePlistBinary(plat::PlistValue::dictionary({{"kq", "vq"}}));
        ASSERT_TRUE(bin);
        // 0x52 marks a single-byte text of length 2. The search needs the whole pattern, and the
        // letter k or v selects the key or the value. The last byte, q, is later overwritten with
        // zero, which leaves the length unchanged.
        const uint8_t marker[] = {0x52, std::string_view(where) == "key" ? uint8_t('k') : uint8_t('v'), 'q'};
        auto it = std::search(bin->begin(), bin->end(), std::begin(marker), std::end(marker));
        ASSERT_NE(it, bin->end());
        // Shows that the file parses before the patch, so the refusal afterwards comes from the
        // NUL alone.
        ASSERT_TRUE(plat::parsePlist(bin->data(), bin->size()));
        *(it + 2) = 0;
        EXPECT_FALSE(plat::parsePlist(bin->data(), bin->size()));
    }
}

TEST_F(UserDefaults, PersistedValueWinsOverRegisteredAndSurvivesReload) {
    auto& d = plat::UserDefaults::standard();
    EXPECT_EQ(d.file(), plat::Sandbox::preferences() / plat::UserDefaults::kFileName);
    // Registered values serve as fallbacks: count is 3 until the set call below hides it with 7.
    d.registerDefaults(plat::PlistValue::dictionary({{"UserAgent", "Mozilla nvlsdk"}, {"count", 3}}));
    EXPECT_EQ(d.string("UserAgent"), "Mozilla nvlsdk");
    EXPECT_EQ(d.integer("count"), 3);
    EXPECT_EQ(d.string("missing"), std::nullopt);

    d.set("count", 7);
    d.set("name", "中文");
    d.set("flag", true);
    EXPECT_EQ(d.integer("count"), 7);
    EXPECT_TRUE(d.synchronize());

    // A second object on the same file sees only what was saved, without the values registered on
    // the first.
    plat::UserDefaults reloaded(d.file());
    EXPECT_EQ(reloaded.integer("count"), 7);
    EXPECT_EQ(reloaded.string("name"), "中文");
    EXPECT_TRUE(reloaded.boolean("flag"));
    // Registered values are not saved.
    EXPECT_EQ(reloaded.string("UserAgent"), std::nullopt);

    d.remove("count");
    EXPECT_EQ(d.integer("count"), 3);  // back to the registered value
    // No synchronize call comes between the removal and this reload, so the test also expects
    // remove itself to reach the file.
    plat::UserDefaults again(d.file());
    EXPECT_FALSE(again.object("count"));
}

TEST_F(UserDefaults, UnreadableFileIsMovedAsideNotOverwritten) {
    fs::path file = plat::Sandbox::preferences() / plat::UserDefaults::kFileName;
    // preferences() has already created the folder, so the stream can open the file.
    std::ofstream(file) << "not a property list";
    plat::UserDefaults d(file);
    EXPECT_FALSE(d.object("anything"));
    fs::path aside = file;
    aside += ".corrupt";
    EXPECT_TRUE(fs::exists(aside));
    d.set("k", "v");
    // The fresh object must find the value without a synchronize call, which shows that the
    // original path is usable again after the move.
    EXPECT_EQ(plat::UserDefaults(file).string("k"), "v");
}

}  // namespace
