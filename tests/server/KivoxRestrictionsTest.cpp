/*
 * Tests the restrictions store against a real file in a fresh temporary directory. Records are
 * built in memory and written as a raw image: a 32-bit count followed by the bytes of each record.
 * What the store writes is then compared byte for byte with such images. The fixture opens the
 * store with a purge period long enough that only the purge at start runs, and waits for that
 * purge to write the file before a test seeds it. Sessions are built over a socket pair so that
 * CheckClient can be run for a chosen client ID and four-part address. Teardown drops the sessions
 * and the store before the directory is removed.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/IdTCPServer.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxSession.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Two days either side of the time at load, so that any check or purge during the run sees Past as
// expired and Future as still active.
const int32_t Past = static_cast<int32_t>(std::time(nullptr)) - 2 * 86400;
const int32_t Future = static_cast<int32_t>(std::time(nullptr)) + 2 * 86400;

// Builds a record with the given ID, kind, expiry and address, and derives the callsign from the
// ID: for example, ID 7 gives "CS7".
TClientInfo Record(int32_t clientID, int32_t kind, int32_t expiry,
                   std::array<int32_t, 4> address = {10, 1, 2, 3}) {
  TClientInfo record;
  record.ClientID = clientID;
  for (size_t part = 0; part < address.size(); ++part) {
    record.Address[part] = address[part];
  }
  record.Kind = kind;
  record.Expiry = expiry;
  record.Callsign.Assign("CS" + std::to_string(clientID));
  return record;
}

// Reads the whole file as bytes; a missing file cannot be opened, so the result is an empty
// vector.
Bytes FileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& file, const Bytes& bytes) {
  // Truncates the file so that a shorter image leaves no old bytes past its end.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lays out a store file as the tests expect it: the count in native byte order, then the raw bytes
// of each record. The count is written as given and need not match the records; for example, count
// 3 with one record makes a file that claims more than it holds.
Bytes FileImage(int32_t count, const std::vector<TClientInfo>& records) {
  Bytes bytes(sizeof count);
  std::memcpy(bytes.data(), &count, sizeof count);
  for (const TClientInfo& record : records) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&record);
    bytes.insert(bytes.end(), raw, raw + sizeof record);
  }
  return bytes;
}

// Compares the raw bytes of two records, the same unit the file image is built from.
bool SameRecord(const TClientInfo& a, const TClientInfo& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Polls every 10 ms for up to 10 seconds and returns false on timeout, so that callers can assert
// instead of hanging.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RestrictionStore : public testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the name of the directory it
  // made, and each test gets its own directory.
  RestrictionStore() {
    std::string pattern = (fs::temp_directory_path() / "kivox-restrictions-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
    dir_ = pattern;
    file_ = dir_ / "restrictions.kivox";
  }
  ~RestrictionStore() override {
    // The sessions and the store go first, so nothing still holds or writes the file when the
    // directory is removed; any error from the removal is ignored.
    sessions_.clear();
    store_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A purge period long enough that only the purge at start runs, unless the
  // test asks for a fast one.
  TKivoxServerRestrictions& OpenStore(int32_t purgeSliceMs = 600000) {
    // Only the slice length varies between tests; the default of 600000 ms keeps later purges from
    // running while a test is checking the file.
    timing_.PurgeSlices = 1;
    timing_.PurgeSliceMs = purgeSliceMs;
    store_ = std::make_unique<TKivoxServerRestrictions>(file_.string(), timing_);
    return *store_;
  }

  // Opens a store on a directory without a file and waits until the purge at
  // start has written the empty file, so that it cannot race the test.
  TKivoxServerRestrictions& OpenEmptyStore() {
    TKivoxServerRestrictions& store = OpenStore();
    EXPECT_TRUE(WaitFor([this] { return fs::exists(file_); }));
    return store;
  }

  // Builds a session over one end of a UNIX socket pair and keeps the other end in peers_, so the
  // connection stays open for the life of the fixture. The ID and address set here are what
  // CheckClient matches against the records.
  TKivoxSession& Session(int32_t clientID, std::array<int32_t, 4> address = {127, 0, 0, 1}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    peers_.emplace_back(fds[1]);
    auto connection = std::make_unique<TIdTCPServerConnection>(server_, TSocketHandle(fds[0]),
                                                               "127.0.0.1", 5000, 32768);
    auto session = std::make_shared<TKivoxSession>(server_, std::move(connection));
    session->ClientID = clientID;
    std::copy(address.begin(), address.end(), session->Address);
    sessions_.push_back(session);
    return *session;
  }

  // The directory entry of the file is still the one the test made: not
  // replaced by a rename, no temporary file beside it.
  void ExpectUnreadableEntryKept() {
    // symlink_status does not follow links, so a symlink loop is reported as the link itself and
    // not as an error.
    const auto status = fs::symlink_status(file_);
    // Accepts each way the unreadable cases spoil the file: a directory, a symlink, or a regular
    // file without owner read permission.
    EXPECT_TRUE(fs::is_directory(status) || fs::is_symlink(status) ||
                (fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_read) == fs::perms::none));
    ExpectNoTemporaryFile();
  }

  void ExpectNoTemporaryFile() {
    // Any name other than the store file, such as a temporary left behind by a write, fails the
    // test.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path().filename(), "restrictions.kivox");
    }
  }

  fs::path dir_;
  fs::path file_;
  TKivoxTiming timing_;
  // Sessions are built on this server, which is made from timing_ as the fixture is constructed.
  TIdTCPServer server_{timing_};
  std::vector<TSocketHandle> peers_;
  std::vector<std::shared_ptr<TKivoxSession>> sessions_;
  std::unique_ptr<TKivoxServerRestrictions> store_;
};

// Re-adding ID 1 drops its first record and appends the new one, so the file ends up with count 2,
// then other, then replacement.
TEST_F(RestrictionStore, AddingForAStoredClientIdReplacesItsRecordAtTheEnd) {
  TKivoxServerRestrictions& store = OpenEmptyStore();
  const TClientInfo first = Record(1, rkMuted, Future);
  const TClientInfo other = Record(2, rkBarred, 0);
  const TClientInfo replacement = Record(1, rkBarredUntil, Future + 60);

  EXPECT_TRUE(store.AddRestriction(first));
  EXPECT_TRUE(store.AddRestriction(other));
  EXPECT_TRUE(store.AddRestriction(replacement));

  // The file is compared whole: the count, then both records, in the order they were last added.
  EXPECT_EQ(FileBytes(file_), FileImage(2, {other, replacement}));
  const std::vector<TClientInfo> stored = store.ReadStoredRecords();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(SameRecord(stored[1], replacement));
  ExpectNoTemporaryFile();
}

TEST_F(RestrictionStore, RemovingAnUnknownClientIdRewritesTheSameRecords) {
  TKivoxServerRestrictions& store = OpenEmptyStore();
  store.AddRestriction(Record(1, rkMuted, Future));
  store.AddRestriction(Record(2, rkBarred, Future));
  const Bytes before = FileBytes(file_);

  // Removing an ID that has no record still reports success and leaves the bytes of the file as
  // they were.
  EXPECT_TRUE(store.RemoveRestriction(Record(99, rkNone, 0)));
  EXPECT_EQ(FileBytes(file_), before);
  ExpectNoTemporaryFile();
}

TEST_F(RestrictionStore, RemovingTheOnlyRecordLeavesAnEmptyFileAndAllowsTheClient) {
  TKivoxServerRestrictions& store = OpenEmptyStore();
  TKivoxSession& session = Session(7);
  store.AddRestriction(Record(7, rkBarred, Future));
  EXPECT_EQ(store.CheckClient(session), crBarred);

  EXPECT_TRUE(store.RemoveRestriction(Record(7, rkNone, 0)));
  EXPECT_TRUE(fs::exists(file_));
  // The file remains, but with zero bytes and not even a count.
  EXPECT_EQ(fs::file_size(file_), 0u);
  EXPECT_EQ(store.CheckClient(session), crAllowed);
  EXPECT_TRUE(store.ReadStoredRecords().empty());
  ExpectNoTemporaryFile();
}

// One row of the check table: the records to seed, the session's ID and address, and the result
// expected.
struct CheckCase {
  std::string Name;
  std::vector<TClientInfo> Records;
  int32_t ClientID;
  std::array<int32_t, 4> Address;
  TCheckResult Expected;
};

class CheckClientCases : public RestrictionStore, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckClientCases, FirstActiveMatchingRecordInFileOrderDecides) {
  const CheckCase& c = GetParam();
  // Seeded after the purge at start, so that expired records are still there.
  TKivoxServerRestrictions& store = OpenEmptyStore();
  // The file is written directly and LoadImage reads it into the store; this skips AddRestriction,
  // so expired records and odd kinds can be seeded.
  WriteFileBytes(file_, FileImage(static_cast<int32_t>(c.Records.size()), c.Records));
  store.LoadImage();
  TKivoxSession& session = Session(c.ClientID, c.Address);

  EXPECT_EQ(store.CheckClient(session), c.Expected);
  // The mute fields of the session are read under its lock. A crMuted result is expected to set
  // Muted and copy the record's expiry into MuteUntil; every other result must leave both clear.
  std::lock_guard<std::recursive_mutex> guard(session.SessionLock);
  EXPECT_EQ(session.Muted, c.Expected == crMuted);
  EXPECT_EQ(session.MuteUntil, c.Expected == crMuted ? Future : 0);
}

const std::array<int32_t, 4> Loopback{127, 0, 0, 1};
const std::array<int32_t, 4> Zero{0, 0, 0, 0};

// Each case's Name becomes its test name. A record matches by client ID or by all four address
// parts, and the first active match in file order decides: a loopback mute ahead of a bar on ID 42
// gives crMuted, and the reverse order gives crBarred.
INSTANTIATE_TEST_SUITE_P(
    Records, CheckClientCases,
    testing::Values(
        CheckCase{"AddressMuteBeforeIdBarMutes",
                  {Record(500, rkMuted, Future, Loopback), Record(42, rkBarred, Future)},
                  42, Loopback, crMuted},
        CheckCase{"IdBarBeforeAddressMuteBars",
                  {Record(42, rkBarred, Future), Record(500, rkMuted, Future, Loopback)},
                  42, Loopback, crBarred},
        CheckCase{"ExpiredMuteIsSkippedForTheNextRecord",
                  {Record(42, rkMuted, Past), Record(500, rkBarredUntil, Future, Loopback)},
                  42, Loopback, crBarred},
        CheckCase{"ExpiredTimedRecordsAreIgnored",
                  {Record(42, rkMuted, Past), Record(42, rkBarredUntil, Past)}, 42, Loopback,
                  crAllowed},
        CheckCase{"BarredIgnoresAPastExpiry", {Record(42, rkBarred, Past)}, 42, Loopback, crBarred},
        CheckCase{"ActiveBarredUntilRefuses", {Record(42, rkBarredUntil, Future)}, 42, Loopback,
                  crBarred},
        CheckCase{"KindNoneNeverRestricts", {Record(42, rkNone, Future)}, 42, Loopback, crAllowed},
        CheckCase{"KindAboveThreeNeverRestricts", {Record(42, 4, Future)}, 42, Loopback, crAllowed},
        CheckCase{"NegativeKindNeverRestricts", {Record(42, -1, Future)}, 42, Loopback, crAllowed},
        CheckCase{"AddressMustMatchInAllFourParts",
                  {Record(500, rkBarred, Future, {127, 0, 0, 2})}, 42, Loopback, crAllowed},
        CheckCase{"AllZeroAddressMatchesAnUnparsedSessionAddress",
                  {Record(500, rkBarred, Future, Zero)}, 42, Zero, crBarred},
        CheckCase{"ClientIdZeroMatchesASessionWithoutId",
                  {Record(0, rkMuted, Future, {9, 9, 9, 9})}, 0, Loopback, crMuted},
        CheckCase{"NoRecordsAllow", {}, 42, Loopback, crAllowed}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.Name; });

// With no file the store allows everyone; a 4-byte file holding count 5 and no records loads as
// zero records.
TEST_F(RestrictionStore, AMissingOrTinyFileIsAnEmptyStore) {
  TKivoxServerRestrictions& store = OpenStore();
  EXPECT_EQ(store.CheckClient(Session(1)), crAllowed);
  WriteFileBytes(file_, Bytes{5, 0, 0, 0});
  EXPECT_EQ(store.LoadImage(), 0);
  EXPECT_EQ(store.CheckClient(Session(1)), crAllowed);
  EXPECT_TRUE(store.ReadStoredRecords().empty());
}

TEST_F(RestrictionStore, BarredRecordWithPastExpiryRefusesUntilPurged) {
  TKivoxServerRestrictions& store = OpenEmptyStore();
  TKivoxSession& session = Session(42);
  store.AddRestriction(Record(42, rkBarred, Past));
  store.AddRestriction(Record(43, rkMuted, Future));
  EXPECT_EQ(store.CheckClient(session), crBarred);

  // rkBarred refuses whatever its expiry, but the purge still removes it because that expiry has
  // passed; the future mute for ID 43 stays.
  store.PurgeExpired();
  EXPECT_EQ(store.CheckClient(session), crAllowed);
  const std::vector<TClientInfo> stored = store.ReadStoredRecords();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(int32_t{stored[0].ClientID}, 43);
  ExpectNoTemporaryFile();
}

TEST_F(RestrictionStore, ThePurgeThreadDropsEveryExpiredRecordWhateverItsKind) {
  // Only record 2 (barred-until, future) and record 6 (kind 7, future) have future expiries; every
  // record with a Past expiry is dropped, including rkNone and rkBarred.
  const std::vector<TClientInfo> records{Record(1, rkMuted, Past), Record(2, rkBarredUntil, Future),
                                         Record(3, rkBarredUntil, Past), Record(4, rkNone, Past),
                                         Record(5, rkBarred, Past), Record(6, 7, Future)};
  WriteFileBytes(file_, FileImage(static_cast<int32_t>(records.size()), records));
  TKivoxServerRestrictions& store = OpenStore(20);

  ASSERT_TRUE(WaitFor([&store] { return store.ReadStoredRecords().size() == 2; }));
  const std::vector<TClientInfo> stored = store.ReadStoredRecords();
  EXPECT_TRUE(SameRecord(stored[0], records[1]));
  EXPECT_TRUE(SameRecord(stored[1], records[5]));

  // A later expiry is noticed by a later period, not only by the one at start.
  store.AddRestriction(Record(8, rkBarred, Past));
  // The size returns to 2 only once a purge after the one at start removes the newly added past
  // record.
  EXPECT_TRUE(WaitFor([&store] { return store.ReadStoredRecords().size() == 2; }));
  ExpectNoTemporaryFile();
}

TEST_F(RestrictionStore, ACountAboveTheRecordsPresentFailsWithoutTouchingTheFile) {
  const Bytes corrupt = FileImage(3, {Record(1, rkBarred, Future)});
  WriteFileBytes(file_, corrupt);
  TKivoxServerRestrictions& store = OpenStore();

  // Each writing command throws on the file whose count is 3 with only one record present, and
  // none of them changes the file.
  EXPECT_THROW(store.RemoveRestriction(Record(1, rkNone, 0)), std::exception);
  EXPECT_THROW(store.AddRestriction(Record(2, rkMuted, Future)), std::exception);
  EXPECT_THROW(store.PurgeExpired(), std::exception);
  EXPECT_EQ(FileBytes(file_), corrupt);
  ExpectNoTemporaryFile();

  // The lock was released: a check still runs, and reads what is there.
  EXPECT_EQ(store.CheckClient(Session(1)), crBarred);
  EXPECT_EQ(store.CheckClient(Session(2)), crAllowed);
}

// A restrictions file that exists but cannot be read used to be taken for an
// empty store and rewritten empty by the purge at start: every stored bar was
// lost. It is never replaced now, neither at start nor by a later command.
struct UnreadableCase {
  const char* Name;
  // Makes `file` exist but unreadable; false when this process could read
  // it anyway (mode 000 does not stop root).
  bool (*Spoil)(const fs::path& file);
};

class UnreadableRestrictions : public RestrictionStore,
                               public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableRestrictions, AnUnreadableFileIsNeverReplacedAndRefusesTheStart) {
  // The purge at start has run before the file is spoilt, so it cannot race.
  TKivoxServerRestrictions& store = OpenEmptyStore();
  store.AddRestriction(Record(7, rkBarred, Future));
  const Bytes stored = FileBytes(file_);
  if (!GetParam().Spoil(file_)) GTEST_SKIP() << "this process can read the file anyway";

  // At start: the reason is raised and nothing is written.
  try {
    // A second store on the same path must throw a system_error naming the path instead of
    // starting with an empty image.
    TKivoxServerRestrictions again(file_.string(), timing_);
    ADD_FAILURE() << "a store opened on an unreadable file";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("Cannot read " + file_.string()), std::string::npos)
        << error.what();
  }
  // While running: no command replaces it either.
  EXPECT_THROW(store.AddRestriction(Record(8, rkMuted, Future)), std::system_error);
  EXPECT_THROW(store.RemoveRestriction(Record(7, rkNone, 0)), std::system_error);
  EXPECT_THROW(store.PurgeExpired(), std::system_error);
  ExpectUnreadableEntryKept();
  std::error_code ignored;
  // Owner permissions are restored so the directory can be removed. Contents are compared only for
  // a regular file, because the other cases removed the file.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, ignored);
  if (fs::is_regular_file(fs::symlink_status(file_))) {
    EXPECT_EQ(FileBytes(file_), stored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRestrictions,
    testing::Values(
        UnreadableCase{"ModeZero",
                       [](const fs::path& file) {
                         // Clears every permission, then reports false if the process can still
                         // open the file.
                         fs::permissions(file, fs::perms::none);
                         return !std::ifstream(file).is_open();
                       }},
        UnreadableCase{"ADirectory",
                       [](const fs::path& file) {
                         fs::remove(file);
                         fs::create_directory(file);
                         return true;
                       }},
        UnreadableCase{"ASymlinkLoop",
                       [](const fs::path& file) {
                         fs::remove(file);
                         // A relative link to its own name, so resolving it leads back to itself.
                         fs::create_symlink(file.filename(), file);
                         return true;
                       }}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.Name); });

TEST_F(RestrictionStore, StoredRecordsAreReadFromTheFileNotTheImage) {
  TKivoxServerRestrictions& store = OpenEmptyStore();
  store.AddRestriction(Record(1, rkMuted, Future));
  // The file is overwritten behind the store's back; ReadStoredRecords must then return these two
  // records, not the one that was added.
  WriteFileBytes(file_, FileImage(2, {Record(5, rkBarred, 0), Record(6, rkBarred, 0)}));

  const std::vector<TClientInfo> stored = store.ReadStoredRecords();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(int32_t{stored[0].ClientID}, 5);
  EXPECT_EQ(int32_t{stored[1].ClientID}, 6);
  // Once the file is gone, the stored list is empty.
  fs::remove(file_);
  EXPECT_TRUE(store.ReadStoredRecords().empty());
}

}  // namespace
