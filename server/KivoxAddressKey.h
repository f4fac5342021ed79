#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// What the server knows a peer's address by, beside its text.
struct TKivoxPeerAddress {
  // The four Address numbers: an IPv4 address's own parts, or the handle of
  // an IPv6 address's /64.
  std::array<int32_t, 4> Numbers{};
  bool HasNumbers = false;  // false: the text is no address; Numbers stay 0
  bool IPv6 = false;
  // What admission places and password-guess counts are kept per: the
  // address itself for IPv4, the /64 ("2001:db8:1:2::/64") for IPv6, since
  // one IPv6 host can take as many addresses of its /64 as it likes.
  std::string Network;
};

// The wire and restrictions.kivox give a client's address four numbers,
// which cannot hold an IPv6 address. An IPv6 client gets instead a handle of
// its /64 in 240.0.0.0/4, a range no IPv4 client ever comes from: the first
// number is 240 plus 4 bits, the other three take 24 bits, all 28 from
// HMAC-SHA256 under a key of this server of the prefix's 8 bytes. The key
// (32 random bytes) is kept beside restrictions.kivox, so that a stored bar
// of a handle holds across restarts, and nobody without it can pick a /64
// that shares another's handle.
class TKivoxAddressKey {
 public:
  static constexpr size_t KeyBytes = 32;
  using TKey = std::array<uint8_t, KeyBytes>;
  using TLog = std::function<void(const std::string&)>;

  // Main thread. Reads the key file if it exists; raises std::system_error
  // ("Cannot read restrictions.key") when it exists but cannot be read, or
  // std::runtime_error when it holds no key: it is never replaced, or every
  // stored IPv6 bar would silently lapse. A missing file is made, 0600, the
  // first time an IPv6 peer needs a handle.
  TKivoxAddressKey(std::string fileName, TLog log);

  // Any thread; takes the key lock (a leaf) for IPv6 text only, and writes
  // the key file the first time.
  TKivoxPeerAddress Identify(const std::string& address);

  // Any thread (pure). The handle of the /64 that starts with these 8 bytes.
  static std::array<int32_t, 4> Handle(const TKey& key, const uint8_t* prefix);
  // Any thread (pure). "2001:db8:1:2::/64" for any address in that /64.
  static std::string NetworkText(const uint8_t* address);

 private:
  // Key lock held. The key, made and stored first if there is none.
  const TKey& KeyLocked(std::string& failure);

  const std::string fileName_;
  const TLog log_;
  std::mutex lock_;  // guards key_ and haveKey_; a leaf
  TKey key_{};
  bool haveKey_ = false;
};
