/*
 * Checks which source decides the sandbox root and the bundle folder, and that resource lookups
 * stay inside the bundle. The tests work on real temporary folders, which TempDir deletes when a
 * test ends. Environment variables and overrides belong to the whole process, so whatever one test
 * leaves set is seen by the next one run in the same process.
 */
#include "platform/foundation/testsupport/temp_dir.h"
#include "platform/foundation/sandbox.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using plat::test::TempDir;

TEST(Sandbox, RootFromEnvironmentThenFromSetRoot) {
    TempDir envRoot, testRoot;
    ASSERT_EQ(setenv("APP_SANDBOX", envRoot.path().c_str(), 1), 0);
    plat::Sandbox::setRoot({});
    EXPECT_EQ(plat::Sandbox::root(), envRoot.path());
    EXPECT_EQ(plat::Sandbox::documents(), envRoot.path() / "Documents");
    EXPECT_TRUE(fs::is_directory(envRoot.path() / "Documents"));

    // APP_SANDBOX is still set here, so this shows that the override wins over it.
    plat::Sandbox::setRoot(testRoot.path());
    EXPECT_EQ(plat::Sandbox::root(), testRoot.path());
    // Building the array calls each accessor, which creates the folder that the loop then looks
    // for.
    const std::pair<fs::path, const char*> folders[] = {
        {plat::Sandbox::documents(), "Documents"},
        {plat::Sandbox::library(), "Library"},
        {plat::Sandbox::caches(), "Library/Caches"},
        {plat::Sandbox::preferences(), "Library/Preferences"},
        {plat::Sandbox::tmp(), "tmp"},
    };
    for (const auto& [got, rel] : folders) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(got, testRoot.path() / rel);
        EXPECT_TRUE(fs::is_directory(got));
    }
    plat::Sandbox::setRoot({});
    unsetenv("APP_SANDBOX");
}

TEST(Sandbox, XdgDataHomeWhenNothingElseIsSet) {
    TempDir xdg;
    // APP_SANDBOX ranks above XDG_DATA_HOME, so it has to be gone here.
    unsetenv("APP_SANDBOX");
    ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.path().c_str(), 1), 0);
    plat::Sandbox::setRoot({});
    EXPECT_EQ(plat::Sandbox::root(), xdg.path() / "kuvo");
    EXPECT_TRUE(fs::is_directory(xdg.path() / "kuvo"));
}

TEST(Bundle, FindsResourcesInsideTheBundleOnly) {
    TempDir bundle, other;
    std::ofstream(bundle.path() / "kuvo-config.plist") << "x";
    std::ofstream(bundle.path() / "README") << "x";
    std::ofstream(other.path() / "secret.plist") << "x";
    ASSERT_EQ(setenv("APP_BUNDLE", bundle.path().c_str(), 1), 0);
    EXPECT_EQ(plat::Bundle::path(), bundle.path());
    EXPECT_EQ(plat::Bundle::pathForResource("kuvo-config", "plist"), bundle.path() / "kuvo-config.plist");
    EXPECT_EQ(plat::Bundle::pathForResource("README", ""), bundle.path() / "README");
    EXPECT_EQ(plat::Bundle::pathForResource("missing", "plist"), std::nullopt);
    // Both folders lie side by side, so this path leads to a file that exists, and a missing file
    // can't be the reason for the refusal.
    std::string escape = "../" + other.path().filename().string() + "/secret";
    EXPECT_EQ(plat::Bundle::pathForResource(escape, "plist"), std::nullopt);
    // Joining an absolute path with std::filesystem drops the left-hand side, so absolute names
    // need a case of their own.
    EXPECT_EQ(plat::Bundle::pathForResource((other.path() / "secret").string(), "plist"), std::nullopt);

    plat::Bundle::setPath(other.path());
    EXPECT_EQ(plat::Bundle::pathForResource("secret", "plist"), other.path() / "secret.plist");
    plat::Bundle::setPath({});
    unsetenv("APP_BUNDLE");
}

}  // namespace
