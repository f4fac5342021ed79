/*
 * Turns a peer's address text into a TKivoxPeerAddress. IPv4 text is split into its four numbers,
 * and IPv6 text is cut to its /64, which gets an HMAC-SHA256 handle under the server key. The
 * constructor reads that key once from its file. If there is no file, the first IPv6 peer makes
 * KeyLocked draw random bytes and store them with StoreKey, which writes a temporary file and
 * renames it over the key file. Identify holds lock_ only while the key is made and the handle
 * hashed, and it logs any storing failure after releasing the lock.
 */
#include "server/KivoxAddressKey.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nettle/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "net/IdAddress.h"
#include "protocol/KivoxIO.h"

namespace {

// The whole file, or errno.
int ReadKeyFile(const std::string& name, std::vector<uint8_t>& bytes) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  uint8_t buffer[256];
  int error = 0;
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) error = errno;
    // A count of 0 is end of file. A negative count keeps its errno and ends the loop.
    if (count <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
    // Reading stops in whole chunks of 256, so a 5000-byte file yields 4352 bytes. That is not
    // KeyBytes, so the constructor refuses the file.
    if (bytes.size() > 4096) break;  // far past a key; the size check says so
  }
  ::close(fd);
  return error;
}

// Written beside the old name and renamed over it, so that a crash never
// leaves half a key; 0600, since whoever reads it can aim handles.
std::string StoreKey(const std::string& name, const TKivoxAddressKey::TKey& key) {
  const std::string temporary = name + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  // The mode given to open applies only when the file is created. A temporary file left behind
  // keeps its old mode unless it is set here.
  bool written = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (written && done < key.size()) {
    const ssize_t count = ::write(fd, key.data() + done, key.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<size_t>(count);
  }
  // A write that returns 0 may leave errno at 0, and the EIO fallback below covers that case.
  int error = written ? 0 : errno;
  // The data is flushed before the rename, so the key file is never replaced by bytes that are not
  // yet on disk.
  if (written && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), name.c_str()) != 0) error = errno;
  if (error == 0) return {};
  ::unlink(temporary.c_str());
  return std::strerror(error != 0 ? error : EIO);
}

}  // namespace

TKivoxAddressKey::TKivoxAddressKey(std::string fileName, TLog log)
    : fileName_(std::move(fileName)), log_(std::move(log)) {
  std::vector<uint8_t> bytes;
  if (const int error = ReadKeyFile(fileName_, bytes); error != 0) {
    // A missing file leaves haveKey_ false, and KeyLocked makes the key later.
    if (error == ENOENT) return;
    throw std::system_error(error, std::generic_category(), "Cannot read " + fileName_);
  }
  // A file of the wrong size is refused rather than overwritten, so stored handles keep their key.
  if (bytes.size() != KeyBytes)
    throw std::runtime_error("Cannot use " + fileName_ + ": it holds " +
                             std::to_string(bytes.size()) + " bytes, not a key of " +
                             std::to_string(KeyBytes));
  std::memcpy(key_.data(), bytes.data(), KeyBytes);
  haveKey_ = true;
}

const TKivoxAddressKey::TKey& TKivoxAddressKey::KeyLocked(std::string& failure) {
  if (haveKey_) return key_;
  size_t done = 0;
  while (done < key_.size()) {
    const ssize_t count = ::getrandom(key_.data() + done, key_.size() - done, 0);
    if (count < 0 && errno == EINTR) continue;
    // getrandom blocks until the pool is seeded and never fails short of
    // that on a kernel that has it; without it there is nothing to key by.
    if (count <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    done += static_cast<size_t>(count);
  }
  // The key is marked as present before it is stored. After a failed store, the key in memory
  // stays in use for the rest of the run, and storing is not tried again.
  haveKey_ = true;
  if (const std::string why = StoreKey(fileName_, key_); !why.empty())
    failure = "Cannot store " + fileName_ + ": " + why +
              "; IPv6 address handles change at the next start";
  return key_;
}

TKivoxPeerAddress TKivoxAddressKey::Identify(const std::string& address) {
  TKivoxPeerAddress peer;
  peer.Network = address;
  if (!IsIPv6Text(address)) {
    try {
      peer.Numbers = ParseIPv4(address);
      peer.HasNumbers = true;
    } catch (const std::exception&) {
      // Left at zero, as the version message has always done.
    }
    return peer;
  }
  in6_addr parsed{};
  // Text that inet_pton rejects leaves IPv6 and HasNumbers false, and Network stays the raw text.
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return peer;
  peer.IPv6 = true;
  peer.Network = NetworkText(parsed.s6_addr);
  std::string failure;
  {
    std::lock_guard guard(lock_);
    peer.Numbers = Handle(KeyLocked(failure), parsed.s6_addr);
  }
  peer.HasNumbers = true;
  if (!failure.empty() && log_) log_(failure);
  return peer;
}

std::array<int32_t, 4> TKivoxAddressKey::Handle(const TKey& key, const uint8_t* prefix) {
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), key.data());
  // Only the first 8 bytes are hashed, so every address in one /64 gets the same handle.
  hmac_sha256_update(&context, 8, prefix);
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&context, sizeof digest, digest);
  // A first digest byte of 0xA7 gives 240 + 10 = 250, so the first number always falls in
  // 240..255.
  return {240 + (digest[0] >> 4), digest[1], digest[2], digest[3]};
}

std::string TKivoxAddressKey::NetworkText(const uint8_t* address) {
  in6_addr prefix{};
  // The low 64 bits stay zero, so "2001:db8:1:2::5" becomes "2001:db8:1:2::/64".
  std::memcpy(prefix.s6_addr, address, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}
