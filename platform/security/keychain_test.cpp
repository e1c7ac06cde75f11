#include "platform/security/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/sandbox.h"

namespace fs = std::filesystem;
using plat::Keychain;

namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kuvo-keychain-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    root = made;
    plat::Sandbox::setRoot(root);
    Keychain::injectReadFailure(false);
  }
  void TearDown() override {
    Keychain::injectReadFailure(false);
    plat::Sandbox::setRoot({});
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  static std::vector<uint8_t> fileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  static void putFile(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root;
};

}  // namespace

TEST_F(KeychainTest, RoundTripReplaceRemove) {
  const std::vector<uint8_t> binary = {0, 1, 2, 0xff, 0, 'x'};
  EXPECT_FALSE(Keychain::read("svc", "acct").has_value());
  EXPECT_FALSE(Keychain::contains("svc", "acct"));

  ASSERT_TRUE(Keychain::write("svc", "acct", binary));
  EXPECT_TRUE(Keychain::contains("svc", "acct"));
  EXPECT_EQ(Keychain::read("svc", "acct"), binary);

  ASSERT_TRUE(Keychain::writeString("svc", "acct", "second 密码"));
  EXPECT_EQ(Keychain::readString("svc", "acct"), "second 密码");

  ASSERT_TRUE(Keychain::write("svc", "empty", {}));
  auto empty = Keychain::read("svc", "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Pairs that would run together as plain text stay apart.
  ASSERT_TRUE(Keychain::writeString("a", "bc", "one"));
  ASSERT_TRUE(Keychain::writeString("ab", "c", "two"));
  ASSERT_TRUE(Keychain::writeString(" ", "uuid", "three"));
  EXPECT_EQ(Keychain::readString("a", "bc"), "one");
  EXPECT_EQ(Keychain::readString("ab", "c"), "two");
  EXPECT_EQ(Keychain::readString(" ", "uuid"), "three");
  EXPECT_FALSE(Keychain::read("", "uuid").has_value());

  // Item names are not file names: nothing can reach outside the folder.
  ASSERT_TRUE(Keychain::writeString("../..", "../../etc/x", "four"));
  EXPECT_EQ(Keychain::itemPath("../..", "../../etc/x").parent_path(), Keychain::folder());
  EXPECT_EQ(Keychain::readString("../..", "../../etc/x"), "four");

  EXPECT_TRUE(Keychain::remove("svc", "acct"));
  EXPECT_FALSE(Keychain::contains("svc", "acct"));
  EXPECT_FALSE(Keychain::read("svc", "acct").has_value());
  EXPECT_TRUE(Keychain::remove("svc", "acct"));  // already gone
  EXPECT_EQ(Keychain::readString("a", "bc"), "one");

  // The size bound: a secret of exactly the bound is kept, one byte more is refused and
  // the item already there stays.
  std::vector<uint8_t> big(Keychain::kMaxSecretSize, 7);
  ASSERT_TRUE(Keychain::write("svc", "big", big));
  EXPECT_EQ(Keychain::read("svc", "big"), big);
  EXPECT_FALSE(Keychain::write("svc", "big", std::vector<uint8_t>(Keychain::kMaxSecretSize + 1, 8)));
  EXPECT_EQ(Keychain::read("svc", "big"), big);
}

TEST_F(KeychainTest, FolderAndFilesAreOwnerOnlyAndHoldNoPlainText) {
  mode_t old = ::umask(0);  // even a permissive umask gives 0700 and 0600
  const std::string secret = "-----BEGIN RSA PRIVATE KEY----- very secret body";
  bool ok = Keychain::writeString("cert", "privateKey.pem", secret) &&
            Keychain::writeString("cert", "sn_1.sn", "pass-word-1");
  ::umask(old);
  ASSERT_TRUE(ok);

  fs::path dir = Keychain::folder();
  EXPECT_EQ(dir, plat::Sandbox::library() / "Keychains");
  EXPECT_EQ(mode(dir), 0700u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    std::vector<uint8_t> content = fileBytes(e.path());
    std::string text(content.begin(), content.end());
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("pass-word-1"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 3);  // the store key and two items

  // A folder whose mode was widened is put back.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(Keychain::readString("cert", "sn_1.sn"), "pass-word-1");
  EXPECT_EQ(mode(dir), 0700u);
  // So is a store key file whose mode was widened.
  ASSERT_EQ(::chmod((dir / "store.key").c_str(), 0644), 0);
  EXPECT_EQ(Keychain::readString("cert", "sn_1.sn"), "pass-word-1");
  EXPECT_EQ(mode(dir / "store.key"), 0600u);
}

TEST_F(KeychainTest, TamperedMovedOrForeignItemsAreRefused) {
  ASSERT_TRUE(Keychain::writeString("svc", "a", "secret-a"));
  ASSERT_TRUE(Keychain::writeString("svc", "b", "secret-b"));
  const fs::path pa = Keychain::itemPath("svc", "a");
  const fs::path pb = Keychain::itemPath("svc", "b");
  const std::vector<uint8_t> original = fileBytes(pa);
  ASSERT_EQ(original.size(), 4u + 12u + 8u + 16u);

  // One flipped bit anywhere: magic, nonce, sealed body, tag.
  for (size_t at : {size_t{0}, size_t{5}, size_t{17}, original.size() - 1}) {
    std::vector<uint8_t> changed = original;
    changed[at] ^= 0x01;
    putFile(pa, changed);
    EXPECT_FALSE(Keychain::read("svc", "a").has_value()) << "flipped byte " << at;
  }
  // Cut short, cut to nothing, grown.
  for (size_t len : {original.size() - 1, size_t{20}, size_t{0}}) {
    putFile(pa, std::vector<uint8_t>(original.begin(), original.begin() + len));
    EXPECT_FALSE(Keychain::read("svc", "a").has_value()) << "length " << len;
  }
  std::vector<uint8_t> grown = original;
  grown.push_back(0);
  putFile(pa, grown);
  EXPECT_FALSE(Keychain::read("svc", "a").has_value());

  // The untouched file opens again; b's file put in a's place does not.
  putFile(pa, original);
  EXPECT_EQ(Keychain::readString("svc", "a"), "secret-a");
  putFile(pa, fileBytes(pb));
  EXPECT_FALSE(Keychain::read("svc", "a").has_value());
  EXPECT_EQ(Keychain::readString("svc", "b"), "secret-b");

  // A symbolic link in an item's place is not followed.
  fs::remove(pa);
  fs::create_symlink(pb, pa);
  EXPECT_FALSE(Keychain::read("svc", "a").has_value());

  // Another store key opens nothing, and a broken key file is never replaced.
  const fs::path keyFile = Keychain::folder() / "store.key";
  std::vector<uint8_t> key = fileBytes(keyFile);
  ASSERT_EQ(key.size(), 32u);
  std::vector<uint8_t> other = key;
  other[3] ^= 0x80;
  putFile(keyFile, other);
  EXPECT_FALSE(Keychain::read("svc", "b").has_value());
  putFile(keyFile, std::vector<uint8_t>(31, 1));
  EXPECT_FALSE(Keychain::read("svc", "b").has_value());
  EXPECT_FALSE(Keychain::writeString("svc", "c", "x"));
  EXPECT_EQ(fileBytes(keyFile).size(), 31u);
  putFile(keyFile, key);
  EXPECT_EQ(Keychain::readString("svc", "b"), "secret-b");
}

TEST_F(KeychainTest, InjectedReadFailure) {
  ASSERT_TRUE(Keychain::writeString("svc", "a", "secret-a"));
  Keychain::injectReadFailure(true);
  EXPECT_FALSE(Keychain::read("svc", "a").has_value());
  EXPECT_FALSE(Keychain::readString("svc", "a").has_value());
  EXPECT_TRUE(Keychain::contains("svc", "a"));
  Keychain::injectReadFailure(false);
  EXPECT_EQ(Keychain::readString("svc", "a"), "secret-a");
}

TEST_F(KeychainTest, EachSandboxHasItsOwnStore) {
  ASSERT_TRUE(Keychain::writeString("svc", "a", "first"));
  fs::path second = root / "other";
  fs::create_directories(second);
  plat::Sandbox::setRoot(second);
  EXPECT_FALSE(Keychain::read("svc", "a").has_value());
  ASSERT_TRUE(Keychain::writeString("svc", "a", "second"));
  plat::Sandbox::setRoot(root);
  EXPECT_EQ(Keychain::readString("svc", "a"), "first");
}

TEST_F(KeychainTest, ThreadsShareOneStoreKey) {
  // The first writes race to make the store key: every item must still open afterwards.
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        std::string account = "t" + std::to_string(t);
        std::string value = account + "-" + std::to_string(i);
        if (!Keychain::writeString("svc", account, value)) ++failures;
        if (Keychain::readString("svc", account) != value) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(Keychain::readString("svc", "t" + std::to_string(t)),
              "t" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
  int files = 0;
  for (const auto& e : fs::directory_iterator(Keychain::folder())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, kThreads + 1);  // no temporary files left
}
