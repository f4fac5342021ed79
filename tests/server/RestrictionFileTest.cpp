#include <poll.h>
#include <sys/inotify.h>

#include <cstring>
#include <ctime>

#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

// Restriction commands from an administrator, as they reach
// "restrictions.kivox" on disk.
class RestrictionFileTest : public ServerFixture {
 protected:
  // Only the purge at start runs: a periodic purge would replace the file
  // under the test's eyes.
  void StartQuietServer() {
    TKivoxTiming timing = FastTiming();
    timing.PurgeSlices = 1;
    timing.PurgeSliceMs = 600000;
    StartServer({}, timing);
    ASSERT_TRUE(WaitFor([] { return std::filesystem::exists("restrictions.kivox"); }));
    admin_ = &NewClient();
    admin_->SendAdminRequest("TuRnStIlE");
    ASSERT_TRUE(admin_->NextOfType(MT_ADMINLIST));
  }

  // Sends one command and waits for its answer (an administrator that
  // announced no version is sent the list after each change).
  std::vector<TestClientInfo> Command(uint8_t type, const TestClientInfo& info) {
    std::string message(1, static_cast<char>(type));
    admin_->Send(message + TestClient::EncodeClientInfo(info));
    const auto list = admin_->NextOfType(MT_LISTRESTRICTIONS);
    EXPECT_TRUE(list);
    return list ? list->Infos : std::vector<TestClientInfo>{};
  }

  static TestClientInfo Info(int32_t clientId, int32_t kind, const std::string& callsign) {
    TestClientInfo info;
    info.ClientID = clientId;
    info.Kind = kind;
    info.Expiry = static_cast<int32_t>(std::time(nullptr)) + 86400;
    info.Callsign = callsign;
    info.Location = "QTH";
    info.RoomName = "101";
    return info;
  }

  // The stored (ClientID, call sign) pairs, in file order.
  static std::vector<std::pair<int32_t, std::string>> Stored() {
    std::ifstream in("restrictions.kivox", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::pair<int32_t, std::string>> records;
    if (bytes.size() <= 4) return records;
    int32_t count;
    std::memcpy(&count, bytes.data(), 4);
    for (int32_t i = 0; i < count && 4 + (i + 1) * sizeof(TClientInfo) <= bytes.size(); ++i) {
      TClientInfo record;
      std::memcpy(&record, bytes.data() + 4 + i * sizeof(TClientInfo), sizeof record);
      records.emplace_back(record.ClientID, record.Callsign.Str());
    }
    return records;
  }

  TestClient* admin_ = nullptr;
};

// Watches the working directory for what happens to "restrictions.kivox":
// replacements (a rename onto it) and writes into it in place.
class FileWatch {
 public:
  FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, ".", IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY), 0);
  }
  ~FileWatch() { ::close(fd_); }

  struct Counts {
    int Replacements = 0;
    int InPlaceWrites = 0;
  };

  // What happened since the last call.
  Counts Take() {
    Counts counts;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name) == "restrictions.kivox") {
          if (event->mask & IN_MOVED_TO) ++counts.Replacements;
          if (event->mask & (IN_CLOSE_WRITE | IN_MODIFY)) ++counts.InPlaceWrites;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return counts;
  }

 private:
  int fd_;
};

// Updating the restriction of a stored client ID used to be a removal and an
// append written as two replacements: a kill between them left a file
// without that client's restriction. Every command is one replacement now.
TEST_F(RestrictionFileTest, ChangingAStoredRestrictionReplacesTheFileOnceNeverViaAStateWithoutIt) {
  StartQuietServer();
  FileWatch watch;
  struct Step {
    const char* What;
    uint8_t Type;
    TestClientInfo Info;
    std::vector<std::pair<int32_t, std::string>> After;
  };
  const std::vector<Step> steps = {
      {"add a new client", MT_ADDRESTRICTION, Info(11, rkMuted, "AAA"), {{11, "AAA"}}},
      {"add another", MT_ADDRESTRICTION, Info(22, rkBarred, "BBB"), {{11, "AAA"}, {22, "BBB"}}},
      {"change a stored one", MT_ADDRESTRICTION, Info(11, rkBarred, "AAA2"), {{22, "BBB"}, {11, "AAA2"}}},
      {"change the last one", MT_ADDRESTRICTION, Info(11, rkMuted, "AAA3"), {{22, "BBB"}, {11, "AAA3"}}},
      {"remove an unknown one", MT_REMOVERESTRICTIONS, Info(99, 0, ""), {{22, "BBB"}, {11, "AAA3"}}},
      {"remove a stored one", MT_REMOVERESTRICTIONS, Info(22, 0, ""), {{11, "AAA3"}}},
  };
  for (const auto& step : steps) {
    Command(step.Type, step.Info);
    const auto counts = watch.Take();
    EXPECT_EQ(counts.Replacements, 1) << step.What;
    EXPECT_EQ(counts.InPlaceWrites, 0) << step.What;
    EXPECT_EQ(Stored(), step.After) << step.What;
  }
}

// A damaged or hand-edited file whose length bytes claim more than a field
// holds made the server send bytes from past the 191-byte record to an
// administrator. Every string is cut to its field as the file is read.
TEST_F(RestrictionFileTest, OverlongStoredStringLengthsAreCutToTheirFieldsNotReadPastTheRecord) {
  TClientInfo damaged = Record(5, rkBarred, static_cast<int32_t>(std::time(nullptr)) + 86400);
  damaged.Callsign.Assign("ABCDEFGHIJ");
  damaged.Location.Assign(std::string(100, 'L'));
  damaged.RoomName.Assign(std::string(50, 'R'));
  damaged.Callsign.Length = 200;
  damaged.Location.Length = 255;
  damaged.RoomName.Length = 120;
  TClientInfo next = Record(6, rkBarred, damaged.Expiry, "NEXT");
  next.Location.Assign("after");
  SeedRestrictions({damaged, next});
  StartQuietServer();

  admin_->SendByte(MT_GETRESTRICTIONS);
  const auto list = admin_->NextOfType(MT_LISTRESTRICTIONS);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Infos.size(), 2u);
  EXPECT_EQ(list->Infos[0].Callsign, "ABCDEFGHIJ");
  EXPECT_EQ(list->Infos[0].Location, std::string(100, 'L'));
  EXPECT_EQ(list->Infos[0].RoomName, std::string(50, 'R'));
  EXPECT_EQ(list->Infos[1].Callsign, "NEXT");
  EXPECT_EQ(list->Infos[1].Location, "after");

  // The next replacement of the file (here the purge at start) stores the
  // cut lengths.
  TClientInfo stored;
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in("restrictions.kivox", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != 4 + 2 * sizeof(TClientInfo)) return false;
    std::memcpy(&stored, bytes.data() + 4, sizeof stored);
    return stored.Callsign.Length <= 10;
  }));
  EXPECT_EQ(stored.Callsign.Length, 10);
  EXPECT_EQ(stored.Location.Length, 100);
  EXPECT_EQ(stored.RoomName.Length, 50);
}

}  // namespace
