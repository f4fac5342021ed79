#include "server/KivoxRestrictions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>

#include "net/SocketHandle.h"
#include "net/StopSleep.h"
#include "net/ThreadName.h"
#include "server/KivoxSession.h"
#include "server/KivoxTime.h"

namespace {

constexpr size_t CountFieldSize = sizeof(int32_t);
constexpr size_t RecordSize = sizeof(TClientInfo);

// The whole file, read with the system's calls so that every failure is
// seen (an ifstream takes a directory, say, for an empty file). Answers 0,
// or the errno of the failure.
int ReadWholeFile(const std::string& fileName, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const TSocketHandle file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return errno;
  }
  uint8_t chunk[16384];
  for (;;) {
    const ssize_t got = ::read(file.Get(), chunk, sizeof chunk);
    if (got == 0) {
      return 0;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      bytes.clear();
      return error;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

int32_t StoredCount(const std::vector<uint8_t>& bytes) {
  int32_t count = 0;
  if (bytes.size() > CountFieldSize) {
    std::memcpy(&count, bytes.data(), CountFieldSize);
  }
  return count;
}

// A damaged or hand-edited file may give a string more characters than its
// field holds; cut to the field, it can never make the server read or send
// bytes past the record.
TClientInfo ClampedRecord(const uint8_t* bytes) {
  TClientInfo record;
  std::memcpy(&record, bytes, RecordSize);
  record.Callsign.Clamp();
  record.Location.Clamp();
  record.RoomName.Clamp();
  return record;
}

bool SameAddress(const TClientInfo& record, const int32_t (&address)[4]) {
  // Indexed, not iterated: a pointer into the packed record may be misaligned.
  for (size_t part = 0; part < std::size(address); ++part) {
    if (record.Address[part] != address[part]) {
      return false;
    }
  }
  return true;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::string& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot write " + name);
    }
    done += static_cast<size_t>(written);
  }
}

// Removes the temporary file unless it was renamed into place.
struct TemporaryFile {
  explicit TemporaryFile(std::string name) : Name(std::move(name)) {}
  ~TemporaryFile() {
    if (!Renamed) {
      ::unlink(Name.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string Name;
  bool Renamed = false;
};

// Makes the rename itself durable; a failure here leaves a correct file.
void SyncDirectoryOf(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
  const TSocketHandle handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.Valid()) {
    ::fsync(handle.Get());
  }
}

}  // namespace

TRestoreThread::TRestoreThread(TKivoxServerRestrictions& owner, const TKivoxTiming& timing)
    : Owner(owner), timing_(timing) {}

TRestoreThread::~TRestoreThread() {
  thread_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TRestoreThread::Start() {
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("restore");
    Execute(token);
  });
}

void TRestoreThread::Execute(std::stop_token token) {
  while (!token.stop_requested()) {
    // A failed purge (an unreadable or inconsistent file) must not end the
    // thread; the next period tries again.
    try {
      Owner.PurgeExpired();
    } catch (const std::exception&) {
    }
    for (int32_t slice = 0; slice < timing_.PurgeSlices; ++slice) {
      if (!SleepUnlessStopped(token, std::chrono::milliseconds(timing_.PurgeSliceMs))) {
        return;
      }
    }
  }
}

TKivoxServerRestrictions::TKivoxServerRestrictions(std::string fileName, const TKivoxTiming& timing)
    : fileName_(std::move(fileName)), timing_(timing), restoreThread_(*this, timing_) {
  count_ = LoadImage();
  restoreThread_.Start();
}

TKivoxServerRestrictions::~TKivoxServerRestrictions() = default;

// A file that exists but cannot be read is never taken for an empty store:
// whoever saved on that basis would replace every stored bar with nothing.
int32_t TKivoxServerRestrictions::LoadImage() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<uint8_t> bytes;
  if (const int error = ReadWholeFile(fileName_, bytes); error != 0) {
    if (error == ENOENT) {
      return 0;
    }
    throw std::system_error(error, std::generic_category(), "Cannot read " + fileName_);
  }
  const int32_t count = StoredCount(bytes);
  image_.Assign(std::move(bytes));
  if (image_.Size() > CountFieldSize) {
    image_.Seek(CountFieldSize);
  }
  return count;
}

void TKivoxServerRestrictions::SaveImage() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  WriteFileAtomically(image_.Bytes());
}

TCheckResult TKivoxServerRestrictions::CheckClient(TKivoxSession& session) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  image_.Seek(0);
  int32_t count = 0;
  if (image_.Read(&count, CountFieldSize) != CountFieldSize || count == 0) {
    return crAllowed;
  }
  count_ = count;
  int32_t clientID = 0;
  int32_t address[4] = {0, 0, 0, 0};
  {
    std::lock_guard<std::recursive_mutex> sessionGuard(session.SessionLock);
    clientID = session.ClientID;
    std::copy(std::begin(session.Address), std::end(session.Address), address);
  }
  for (int32_t index = 0; index < count_; ++index) {
    TClientInfo record;
    if (image_.Read(&record, RecordSize) != RecordSize) {
      break;
    }
    if (record.ClientID != clientID && !SameAddress(record, address)) {
      continue;
    }
    switch (record.Kind) {
      case rkMuted:
        if (StillAhead(record.Expiry)) {
          std::lock_guard<std::recursive_mutex> sessionGuard(session.SessionLock);
          session.Muted = true;
          session.MuteUntil = record.Expiry;
          return crMuted;
        }
        break;
      case rkBarredUntil:
        if (StillAhead(record.Expiry)) {
          return crBarred;
        }
        break;
      case rkBarred:
        return crBarred;
      default:
        break;
    }
  }
  return crAllowed;
}

// The old record of the client goes and the new one is appended in the same
// file replacement: a kill between two writes would otherwise leave a file
// without either.
bool TKivoxServerRestrictions::AddRestriction(const TClientInfo& record) {
  const int32_t clientID = record.ClientID;
  RewriteKeeping([clientID](const TClientInfo& stored) { return stored.ClientID != clientID; }, &record);
  return true;
}

bool TKivoxServerRestrictions::RemoveRestriction(const TClientInfo& record) {
  const int32_t clientID = record.ClientID;
  RewriteKeeping([clientID](const TClientInfo& stored) { return stored.ClientID != clientID; });
  return true;
}

void TKivoxServerRestrictions::PurgeExpired() {
  RewriteKeeping([](const TClientInfo& stored) { return StillAhead(stored.Expiry); });
}

// The count comes from the file just read rather than from an older copy in
// memory, so that a file changed behind the server's back is judged by what it
// holds. A count above the records present raises before anything is written.
// The image is only reloaded once the new file is in place, so that checks
// never honour a record that was not stored.
template <class Keep>
void TKivoxServerRestrictions::RewriteKeeping(Keep keep, const TClientInfo* appended) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int32_t count = LoadImage();
  std::vector<uint8_t> kept(CountFieldSize, 0);
  int32_t keptCount = 0;
  const auto append = [&](const TClientInfo& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    kept.insert(kept.end(), bytes, bytes + RecordSize);
    ++keptCount;
  };
  for (int32_t index = 0; index < count; ++index) {
    uint8_t bytes[RecordSize];
    image_.ReadBuffer(bytes, RecordSize);
    const TClientInfo stored = ClampedRecord(bytes);
    if (keep(stored)) append(stored);
  }
  if (appended != nullptr) append(*appended);
  if (keptCount > 0) {
    std::memcpy(kept.data(), &keptCount, CountFieldSize);
  } else {
    kept.clear();
  }
  WriteFileAtomically(kept);
  count_ = LoadImage();
}

std::vector<TClientInfo> TKivoxServerRestrictions::ReadStoredRecords() const {
  std::vector<uint8_t> bytes;
  std::vector<TClientInfo> records;
  if (ReadWholeFile(fileName_, bytes) != 0) {
    return records;
  }
  const int32_t count = StoredCount(bytes);
  for (int32_t index = 0; index < count; ++index) {
    const size_t offset = CountFieldSize + static_cast<size_t>(index) * RecordSize;
    if (offset + RecordSize > bytes.size()) {
      break;
    }
    records.push_back(ClampedRecord(bytes.data() + offset));
  }
  return records;
}

// Written beside the target and renamed over it, so that a reader or a crash
// sees either the old file or the new one, never a part of either. Callers
// hold lock_, which keeps the one temporary name private to this store.
void TKivoxServerRestrictions::WriteFileAtomically(const std::vector<uint8_t>& bytes) {
  TemporaryFile temporary(fileName_ + ".tmp");
  {
    TSocketHandle file(::open(temporary.Name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!file.Valid()) {
      throw std::system_error(errno, std::generic_category(), "Cannot create " + temporary.Name);
    }
    WriteAll(file.Get(), bytes, temporary.Name);
    if (::fsync(file.Get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot flush " + temporary.Name);
    }
  }
  if (std::rename(temporary.Name.c_str(), fileName_.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot replace " + fileName_);
  }
  temporary.Renamed = true;
  SyncDirectoryOf(fileName_);
}
