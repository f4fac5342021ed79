// The four numbers and the network an address is known by: IPv4 as it is,
// IPv6 by a keyed handle of its /64.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "server/KivoxAddressKey.h"
#include "server/KivoxLoginGuard.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory, so the key file starts out absent. Lines the key
// object logs are collected in logged_.
class AddressKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kivox-key-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    file_ = dir_ + "/restrictions.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds a new key object over the same file, so building a second one stands for a
  // server restart.
  TKivoxAddressKey Key() {
    return TKivoxAddressKey(file_, [this](const std::string& line) { logged_.push_back(line); });
  }

  std::string dir_;
  std::string file_;
  std::vector<std::string> logged_;
};

TEST_F(AddressKeyTest, AnIPv4AddressIsItsOwnNumbersAndNetwork) {
  TKivoxAddressKey key = Key();
  const auto peer = key.Identify("192.0.2.7");
  EXPECT_TRUE(peer.HasNumbers);
  EXPECT_FALSE(peer.IPv6);
  EXPECT_EQ(peer.Numbers, (std::array<int32_t, 4>{192, 0, 2, 7}));
  EXPECT_EQ(peer.Network, "192.0.2.7");
  // No IPv6 peer came, so no key was needed or made.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AddressKeyTest, TextThatIsNoAddressLeavesTheNumbersAtZero) {
  TKivoxAddressKey key = Key();
  // "1.2.3" has only three parts, and "::ffff:zz" has a group that is not hexadecimal, so neither
  // parses.
  for (const std::string text : {"", "not an address", "1.2.3", "::ffff:zz"}) {
    const auto peer = key.Identify(text);
    EXPECT_FALSE(peer.HasNumbers) << text;
    EXPECT_EQ(peer.Numbers, (std::array<int32_t, 4>{0, 0, 0, 0})) << text;
  }
}

// Only the first 64 bits feed the handle. Lower halves of all ones or all zeros must give the same
// numbers and network.
TEST_F(AddressKeyTest, EveryAddressOfA64SharesOneHandleAndNetworkInside240Slash4) {
  TKivoxAddressKey key = Key();
  const auto first = key.Identify("2001:db8:1:2::5");
  ASSERT_TRUE(first.HasNumbers);
  EXPECT_TRUE(first.IPv6);
  EXPECT_EQ(first.Network, "2001:db8:1:2::/64");
  for (const std::string same : {"2001:db8:1:2::6", "2001:db8:1:2:ffff:ffff:ffff:ffff",
                                 "2001:db8:1:2:a:b:c:d", "2001:db8:1:2::"}) {
    const auto peer = key.Identify(same);
    EXPECT_EQ(peer.Numbers, first.Numbers) << same;
    EXPECT_EQ(peer.Network, first.Network) << same;
  }
  EXPECT_GE(first.Numbers[0], 240);
  EXPECT_LE(first.Numbers[0], 255);
  for (int part = 1; part < 4; ++part) {
    EXPECT_GE(first.Numbers[part], 0);
    EXPECT_LE(first.Numbers[part], 255);
  }
  // The first 64 bits of ::1 are zero, so its network prints in the compressed form ::/64.
  EXPECT_EQ(key.Identify("::1").Network, "::/64");
}

TEST_F(AddressKeyTest, Neighbouring64sGetDifferentHandles) {
  TKivoxAddressKey key = Key();
  std::set<std::array<int32_t, 4>> handles;
  for (int net = 0; net < 64; ++net) {
    char text[64];
    // The fourth group runs over 0 to 3f, so these networks differ in only a few low bits of the
    // /64.
    std::snprintf(text, sizeof text, "2001:db8:0:%x::1", net);
    const auto peer = key.Identify(text);
    EXPECT_GE(peer.Numbers[0], 240) << text;
    handles.insert(peer.Numbers);
  }
  // 28 bits of hash: 64 networks collide with a chance of about 1 in 100,000.
  EXPECT_EQ(handles.size(), 64u);
}

TEST_F(AddressKeyTest, TheHandleDependsOnTheKey) {
  TKivoxAddressKey::TKey one{}, two{};
  // The keys differ in one byte. The handle must change with it and stay the same for equal
  // inputs.
  two[0] = 1;
  in6_addr address{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &address), 1);
  EXPECT_NE(TKivoxAddressKey::Handle(one, address.s6_addr),
            TKivoxAddressKey::Handle(two, address.s6_addr));
  EXPECT_EQ(TKivoxAddressKey::Handle(one, address.s6_addr),
            TKivoxAddressKey::Handle(one, address.s6_addr));
}

TEST_F(AddressKeyTest, TheKeyIsMadeOnFirstNeedPrivateAndKeptAcrossRestarts) {
  std::array<int32_t, 4> before;
  {
    TKivoxAddressKey key = Key();
    // The inner scope ends the first key object before its file is checked. The file is written at
    // the first IPv6 lookup.
    before = key.Identify("2001:db8::7").Numbers;
  }
  ASSERT_TRUE(fs::exists(file_));
  struct stat status {};
  ASSERT_EQ(::stat(file_.c_str(), &status), 0);
  // Masking with 07777 keeps only the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, static_cast<off_t>(TKivoxAddressKey::KeyBytes));
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
  TKivoxAddressKey again = Key();
  EXPECT_EQ(again.Identify("2001:db8::8").Numbers, before);
  // Loading a stored key logs nothing.
  EXPECT_TRUE(logged_.empty());
  // Another server's key gives other handles.
  fs::remove(file_);
  TKivoxAddressKey other = Key();
  EXPECT_NE(other.Identify("2001:db8::8").Numbers, before);
}

TEST_F(AddressKeyTest, AKeyFileThatCannotBeReadOrHoldsNoKeyStopsTheStartAndIsKept) {
  // A directory at the key path cannot be read as a key. The error must begin with "Cannot read
  // <path>", and the directory must be left in place.
  fs::create_directory(file_);
  try {
    Key();
    FAIL() << "a directory was taken for a key";
  } catch (const std::system_error& error) {
    // rfind with position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(std::string(error.what()).rfind("Cannot read " + file_, 0), 0u) << error.what();
  }
  EXPECT_TRUE(fs::is_directory(file_));
  fs::remove(file_);
  // Content that is empty, one byte short or one byte over must be refused with "Cannot use
  // <path>". The file must be left exactly as written.
  for (const std::string& content : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    std::ofstream(file_, std::ios::binary) << content;
    try {
      Key();
      FAIL() << content.size() << " bytes were taken for a key";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("Cannot use " + file_), std::string::npos)
          << error.what();
    }
    std::ifstream in(file_, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

TEST_F(AddressKeyTest, AKeyThatCannotBeStoredIsUsedAndSaidOnce) {
  // The owner may read and enter but not write, so the key file cannot be created. A process that
  // writes anyway skips the test.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  if (std::ofstream(dir_ + "/probe")) {
    fs::permissions(dir_, fs::perms::owner_all);
    GTEST_SKIP() << "this process writes read-only directories";
  }
  TKivoxAddressKey key = Key();
  const auto first = key.Identify("2001:db8::1");
  EXPECT_TRUE(first.HasNumbers);
  // The same handle on the second lookup shows the key made in memory is kept rather than remade.
  EXPECT_EQ(key.Identify("2001:db8::2").Numbers, first.Numbers);
  // Write access comes back before the assertions so that TearDown can remove the directory even
  // if one fails.
  fs::permissions(dir_, fs::perms::owner_all);
  // One logged line for two lookups: the failure to store is reported once.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].rfind("Cannot store " + file_ + ": Permission denied", 0), 0u) << logged_[0];
}

// The lock-out counts what it is given: the network, so that fresh
// addresses of one /64 do not start fresh counts.
TEST_F(AddressKeyTest, GuessesFromAddressesOfOne64LockOutTheWhole64) {
  TKivoxAddressKey key = Key();
  TKivoxLoginGuard guard(3, std::chrono::minutes(15), 1000);
  for (int i = 1; i <= 3; ++i) {
    const auto peer = key.Identify("2001:db8:7:7::" + std::to_string(i));
    // The first three attempts from the /64 are compared. They all count under
    // "2001:db8:7:7::/64", whatever the host part.
    EXPECT_EQ(guard.Attempt(peer.Network).Verdict, TKivoxLoginGuard::TVerdict::Compare);
  }
  // The fourth address of the same /64 is locked out, while 2001:db8:7:8:: is another /64 with a
  // count of its own.
  EXPECT_EQ(guard.Attempt(key.Identify("2001:db8:7:7::99").Network).Verdict,
            TKivoxLoginGuard::TVerdict::LockedOut);
  EXPECT_EQ(guard.Attempt(key.Identify("2001:db8:7:8::1").Network).Verdict,
            TKivoxLoginGuard::TVerdict::Compare);
  // IPv4 addresses stay apart, one by one.
  for (int i = 0; i < 3; ++i) guard.Attempt(key.Identify("192.0.2.1").Network);
  EXPECT_EQ(guard.Attempt(key.Identify("192.0.2.2").Network).Verdict,
            TKivoxLoginGuard::TVerdict::Compare);
}

}  // namespace
