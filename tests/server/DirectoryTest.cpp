#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "protocol/MessageTypes.h"
#include "tests/server/ServerFixture.h"

namespace {

constexpr int32_t TestServerId = 1430532881;

// A directory server of our own on loopback: it accepts one connection at a
// time and keeps every byte each connection delivered, never answering. The
// port is bound from the start, so it stays ours while nobody listens on it
// (a connect is then refused at once).
class FakeDirectory {
 public:
  // ipv6: listens on ::1 instead of 127.0.0.1.
  explicit FakeDirectory(bool ipv6 = false) : ipv6_(ipv6) { Bind(0); }
  ~FakeDirectory() { StopListening(); }
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  uint16_t Port() const { return port_; }

  // Test thread. Starts accepting and reading.
  void Listen() {
    ASSERT_EQ(::listen(listener_, 8), 0);
    thread_ = std::jthread([this](std::stop_token token) { Serve(token); });
  }

  // Test thread. Drops the current connection and refuses new ones; the port
  // stays reserved for the next Listen.
  void StopListening() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    CloseFd(connection_);
    CloseFd(listener_);
    if (port_ != 0) Bind(port_);
  }

  // Test thread. Closes the current connection (the serving thread owns it)
  // and returns once it is closed.
  void CloseConnection() {
    closeRequested_ = true;
    WaitUntil([&] { return !closeRequested_; });
  }

  // Any thread. Bytes to send on the current connection (a directory that
  // answers); sent by the serving thread at its next turn.
  void Answer(const std::string& bytes) {
    std::lock_guard guard(lock_);
    answer_ += bytes;
  }

  // Any thread: the bytes of every connection so far, oldest first.
  std::vector<std::string> Connections() {
    std::lock_guard guard(lock_);
    return received_;
  }

  std::string LastConnection() {
    std::lock_guard guard(lock_);
    return received_.empty() ? std::string() : received_.back();
  }

 private:
  static bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void Bind(uint16_t port) {
    listener_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6_) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      in6.sin6_port = htons(port);
      length = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(address);
      in4.sin_family = AF_INET;
      in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in4.sin_port = htons(port);
      length = sizeof in4;
    }
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }

  void Serve(std::stop_token token) {
    while (!token.stop_requested()) {
      if (closeRequested_) {
        CloseFd(connection_);
        closeRequested_ = false;
      }
      std::string answer;
      if (connection_ >= 0) {
        std::lock_guard guard(lock_);
        answer.swap(answer_);
      }
      if (!answer.empty()) ::send(connection_, answer.data(), answer.size(), MSG_NOSIGNAL);
      pollfd fds[2] = {{listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
      if (::poll(fds, connection_ >= 0 ? 2 : 1, 10) <= 0) continue;
      if (connection_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Receive();
      if (fds[0].revents & POLLIN) Accept();
    }
  }

  // The server only connects anew after it gave up the old connection.
  void Accept() {
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return;
    CloseFd(connection_);
    connection_ = accepted;
    std::lock_guard guard(lock_);
    received_.emplace_back();
  }

  void Receive() {
    char buffer[4096];
    const ssize_t count = ::recv(connection_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
      CloseFd(connection_);
      return;
    }
    std::lock_guard guard(lock_);
    received_.back().append(buffer, static_cast<size_t>(count));
  }

  const bool ipv6_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int connection_ = -1;  // owned by the serving thread while it runs
  std::atomic<bool> closeRequested_{false};
  std::mutex lock_;  // guards received_ and answer_
  std::vector<std::string> received_;
  std::string answer_;
  std::jthread thread_;
};

// One entry of a directory event list.
struct DirectoryEntry {
  int32_t Event = 0;
  std::string Room;
  std::string Callsign;
  std::string Location;
  uint8_t Transmitting = 0;
  bool operator==(const DirectoryEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DirectoryEntry& entry) {
  return out << "{" << entry.Event << " " << entry.Room << " " << entry.Callsign << " "
             << entry.Location << " " << int(entry.Transmitting) << "}";
}

// What one connection delivered: the registration, then the complete event
// lists (the snapshot first). A message still under way at the end is left out.
struct DirectoryStream {
  bool Malformed = false;
  bool Registered = false;  // the registration arrived whole
  int32_t Version = 0;
  int32_t ServerId = 0;
  uint8_t InfoFlag = 0;
  int32_t Port = 0;
  std::string Description;
  std::vector<std::vector<DirectoryEntry>> Messages;

  std::vector<DirectoryEntry> Entries() const {
    std::vector<DirectoryEntry> all;
    for (const auto& message : Messages) all.insert(all.end(), message.begin(), message.end());
    return all;
  }
};

class WireReader {
 public:
  explicit WireReader(const std::string& bytes) : bytes_(bytes) {}
  size_t Position() const { return at_; }

  bool Byte(uint8_t& value) {
    if (at_ + 1 > bytes_.size()) return false;
    value = static_cast<uint8_t>(bytes_[at_++]);
    return true;
  }

  bool Int32(int32_t& value) {
    if (at_ + 4 > bytes_.size()) return false;
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += 4;
    value = static_cast<int32_t>(bits);
    return true;
  }

  bool String(std::string& value) {
    uint8_t first;
    if (!Byte(first)) return false;
    uint32_t length = first;
    if (first == 255) {
      if (at_ + 2 > bytes_.size()) return false;
      length = uint8_t(bytes_[at_]) | uint32_t(uint8_t(bytes_[at_ + 1])) << 8;
      at_ += 2;
      if (length == 65535) {
        int32_t wide;
        if (!Int32(wide)) return false;
        length = static_cast<uint32_t>(wide);
      }
    }
    if (at_ + length > bytes_.size()) return false;
    value = bytes_.substr(at_, length);
    at_ += length;
    return true;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// Reads one event list; false when it is not complete yet; malformed is set
// for anything that is not an event list.
bool ReadEventList(WireReader& in, std::vector<DirectoryEntry>& entries, bool& malformed) {
  uint8_t type;
  int32_t count;
  if (!in.Byte(type)) return false;
  if (type != MT_DIRECTORYEVENTS) return !(malformed = true);
  if (!in.Int32(count)) return false;
  if (count < 1) return !(malformed = true);
  for (int32_t i = 0; i < count; ++i) {
    DirectoryEntry entry;
    int32_t kind, one;
    if (!in.Int32(kind) || !in.String(entry.Room) || !in.Int32(one) || !in.Int32(entry.Event) ||
        !in.String(entry.Callsign))
      return false;
    if (kind != 0 || one != 1 || entry.Event < 0 || entry.Event > 3) return !(malformed = true);
    if (entry.Event == maPresent && (!in.String(entry.Location) || !in.Byte(entry.Transmitting)))
      return false;
    entries.push_back(entry);
  }
  return true;
}

DirectoryStream ParseDirectoryStream(const std::string& bytes) {
  DirectoryStream stream;
  WireReader in(bytes);
  uint8_t login, info, events;
  int32_t one, two;
  if (!in.Byte(login) || !in.Int32(stream.Version) || !in.Int32(stream.ServerId) || !in.Byte(info) ||
      !in.Byte(stream.InfoFlag) || !in.Int32(stream.Port) || !in.String(stream.Description) ||
      !in.Byte(events) || !in.Int32(one) || !in.Int32(two)) {
    stream.Malformed = bytes.size() > 0 && uint8_t(bytes[0]) != MT_LOGIN;
    return stream;
  }
  stream.Malformed = login != MT_LOGIN || info != MT_DIRECTORYINFO || events != MT_DIRECTORYEVENTS ||
                     one != 1 || two != 2;
  stream.Registered = !stream.Malformed;
  while (stream.Registered && in.Position() < bytes.size()) {
    std::vector<DirectoryEntry> entries;
    if (!ReadEventList(in, entries, stream.Malformed)) break;
    stream.Messages.push_back(std::move(entries));
  }
  return stream;
}

using Membership = std::map<std::string, std::set<std::string>>;

// Rebuilds who is where from one connection: its snapshot and the events
// after it. A leave of someone who stands in no room at all means a join was
// lost or a leave recorded twice; such entries are listed in `odd`. A join is
// never odd: a re-join of one's room is recorded again, and a snapshot may
// catch a member that has named its new room before leaving the old one.
Membership Rebuild(const DirectoryStream& stream, std::vector<std::string>* odd = nullptr) {
  Membership rooms;
  std::map<std::string, int> roomsOf;
  for (const auto& entry : stream.Entries()) {
    auto& room = rooms[entry.Room];
    if (entry.Event == maPresent && room.insert(entry.Callsign).second) ++roomsOf[entry.Callsign];
    if (entry.Event != maLeft) continue;
    if (room.erase(entry.Callsign) > 0) {
      --roomsOf[entry.Callsign];
    } else if (odd && roomsOf[entry.Callsign] == 0) {
      std::ostringstream text;
      text << entry;
      odd->push_back(text.str());
    }
  }
  std::erase_if(rooms, [](const auto& room) { return room.second.empty(); });
  return rooms;
}

DirectoryEntry Present(const std::string& room, const std::string& callsign) {
  return {maPresent, room, callsign, "QTH " + callsign, 0};
}

DirectoryEntry Left(const std::string& room, const std::string& callsign) {
  return {maLeft, room, callsign, "", 0};
}

class DirectoryTest : public ServerFixture {
 protected:
  // Clients here may idle for seconds while the directory comes and goes.
  void StartWithDirectory(TKivoxServerSettings settings = {}) {
    TKivoxTiming timing = FastTiming();
    timing.ReadTimeoutMs = 30000;
    // The churning clients drain what they receive only between their own
    // actions; under a sanitizer on a loaded machine that can take longer
    // than the short send limit of the fast timing, which would drop them.
    timing.SendTimeoutMs = 20000;
    timing.SocketSendBufferBytes = 32768;
    StartServer(settings, timing, directory_.Port(), TestServerId);
  }

  DirectoryStream Last() { return ParseDirectoryStream(directory_.LastConnection()); }

  // Waits for a registered connection number `index` (0 = first) whose
  // messages satisfy the condition.
  bool WaitForStream(size_t index, const std::function<bool(const DirectoryStream&)>& condition,
                     int timeoutMs = 10000) {
    return WaitFor(
        [&] {
          const auto connections = directory_.Connections();
          if (connections.size() <= index) return false;
          const auto stream = ParseDirectoryStream(connections[index]);
          return stream.Registered && !stream.Malformed && condition(stream);
        },
        timeoutMs);
  }

  bool WaitForEntries(size_t index, size_t count) {
    return WaitForStream(index, [&](const DirectoryStream& s) { return s.Entries().size() >= count; });
  }

  TestClient& JoinedWithPassword(const std::string& callsign, const std::string& room,
                                 const std::string& password) {
    TestClient& client = NewClient();
    EXPECT_TRUE(client.SendVersion(120));
    EXPECT_TRUE(client.SendLogin(120, 4242));
    EXPECT_TRUE(client.SendJoin(callsign, room, "QTH " + callsign, password));
    WaitForMemberList(client);
    return client;
  }

  Membership ServerMembership() {
    Membership rooms;
    for (const auto& name : server_->RoomList->Names()) {
      const auto room = server_->RoomList->RoomAt(server_->RoomList->IndexOf(name));
      if (!room) continue;
      for (const auto& member : room->Members()) {
        std::lock_guard guard(member->SessionLock);
        rooms[name].insert(member->Callsign);
      }
    }
    std::erase_if(rooms, [](const auto& room) { return room.second.empty(); });
    return rooms;
  }

  FakeDirectory directory_;
};

struct DescriptionCase {
  std::string Domain, Email, Comment, Expected;
};

class DirectoryRegistrationTest : public DirectoryTest,
                                  public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(DirectoryRegistrationTest, FirstBytesAreTheRegistrationThenTheSnapshotOfJoinedMembers) {
  TKivoxServerSettings settings;
  settings.ServerDomain = GetParam().Domain;
  settings.ServerEmail = GetParam().Email;
  settings.ServerComment = GetParam().Comment;
  StartWithDirectory(settings);
  Joined("AA1", "LOBBY");
  Joined("BB2", "101");
  Joined("CC3", "101");
  ASSERT_TRUE(WaitForLog("Unable to connect to Monitor Server"));
  directory_.Listen();
  ASSERT_TRUE(WaitForStream(0, [](const DirectoryStream& s) { return !s.Messages.empty(); }));

  const std::string expected =
      std::string(1, '\x15') + TestClient::EncodeInt32(201) + TestClient::EncodeInt32(TestServerId) +
      std::string("\x18\x01", 2) + TestClient::EncodeInt32(server_->Port) +
      TestClient::EncodeString(GetParam().Expected) + std::string(1, '\x17') +
      TestClient::EncodeInt32(1) + TestClient::EncodeInt32(2);
  EXPECT_EQ(directory_.Connections()[0].substr(0, expected.size()), expected);
  EXPECT_EQ(server_->Port, port_);
  const auto stream = Last();
  EXPECT_EQ(stream.Description, GetParam().Expected);
  EXPECT_EQ(stream.Messages[0], (std::vector<DirectoryEntry>{Present("101", "BB2"), Present("101", "CC3"),
                                                             Present("LOBBY", "AA1")}));
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, DirectoryRegistrationTest,
    ::testing::Values(DescriptionCase{"kivox.example.org", "op@example.org", "Test net",
                                      "kivox.example.org op@example.org Test net"},
                      DescriptionCase{"", "", "", "  "}));

TEST_F(DirectoryTest, JoinWhileConnectedArrivesAsOneEntryAndAnIdleServerSendsNothingMore) {
  directory_.Listen();
  StartWithDirectory();
  ASSERT_TRUE(WaitForLog("Sent refresh packet : 0"));
  Joined("DD4", "LOBBY");
  ASSERT_TRUE(WaitForStream(0, [](const DirectoryStream& s) { return !s.Messages.empty(); }));
  EXPECT_EQ(Last().Messages, (std::vector<std::vector<DirectoryEntry>>{{Present("LOBBY", "DD4")}}));

  const std::string before = directory_.LastConnection();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // five forwarding periods
  EXPECT_EQ(directory_.LastConnection(), before);
  EXPECT_EQ(directory_.Connections().size(), 1u);
}

// The directory named by an IPv6 address ("[::1]:port" in the settings, the
// address alone here) is registered with and told the joins as over IPv4.
TEST_F(DirectoryTest, DirectoryAtAnIPv6AddressGetsTheRegistrationAndTheEvents) {
  FakeDirectory directory(true);
  directory.Listen();
  directoryHost_ = "::1";
  TKivoxTiming timing = FastTiming();
  StartServer({}, timing, directory.Port(), TestServerId);
  ASSERT_TRUE(WaitForLog("Sent refresh packet : 0"));
  Joined("EE5", "LOBBY");
  ASSERT_TRUE(WaitFor([&] {
    const auto stream = ParseDirectoryStream(directory.LastConnection());
    return stream.Registered && !stream.Messages.empty();
  }));
  const auto stream = ParseDirectoryStream(directory.LastConnection());
  EXPECT_EQ(stream.ServerId, TestServerId);
  EXPECT_EQ(stream.Port, server_->Port);
  EXPECT_EQ(stream.Messages, (std::vector<std::vector<DirectoryEntry>>{{Present("LOBBY", "EE5")}}));
  EXPECT_EQ(server_->MonitorClient.PeerAddress(), "::1");
}

TEST_F(DirectoryTest, AdminRoomRecordsOnlyTheLeaveAndAMoveIsALeaveThenAJoin) {
  directory_.Listen();
  StartWithDirectory();
  ASSERT_TRUE(WaitForLog("Sent refresh packet : 0"));
  TestClient& admin = JoinedWithPassword("ADM1", "ADMIN", "TuRnStIlE");
  TestClient& mover = Joined("MOV1", "B");
  ASSERT_TRUE(mover.SendJoin("MOV1", "C", "QTH MOV1", ""));
  WaitForMemberList(mover);
  admin.Close();
  ASSERT_TRUE(WaitForEntries(0, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Last().Entries(), (std::vector<DirectoryEntry>{Present("B", "MOV1"), Left("B", "MOV1"),
                                                           Present("C", "MOV1"), Left("ADMIN", "ADM1")}));
}

// The room and the directory knew the member by the call sign of its join:
// that is the name that leaves, wherever it goes next and whatever it is
// called there.
TEST_F(DirectoryTest, MoveUnderANewCallsignLeavesUnderTheOldOne) {
  directory_.Listen();
  StartWithDirectory();
  ASSERT_TRUE(WaitForLog("Sent refresh packet : 0"));
  TestClient& mover = Joined("AAA1", "B");
  TestClient& stayer = Joined("STAY1", "B");
  ASSERT_TRUE(mover.SendJoin("BBB2", "C", "QTH BBB2", ""));
  WaitForMemberList(mover);
  auto heard = stayer.NextOfType(MT_MEMBERS);
  while (heard && heard->Members.size() == 1 && heard->Members[0].Action == maPresent)
    heard = stayer.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(heard);
  ASSERT_EQ(heard->Members.size(), 1u);
  EXPECT_EQ(heard->Members[0].Action, maLeft);
  EXPECT_EQ(heard->Members[0].Callsign, "AAA1");
  // The same room under yet another name: a leave and a join there.
  ASSERT_TRUE(mover.SendJoin("CCC3", "C", "QTH CCC3", ""));
  WaitForMemberList(mover);
  ASSERT_TRUE(WaitForEntries(0, 6));
  EXPECT_EQ(Last().Entries(),
            (std::vector<DirectoryEntry>{Present("B", "AAA1"), Present("B", "STAY1"),
                                         Left("B", "AAA1"), Present("C", "BBB2"),
                                         Left("C", "BBB2"), Present("C", "CCC3")}));
  std::vector<std::string> odd;
  EXPECT_EQ(Rebuild(Last(), &odd), (Membership{{"B", {"STAY1"}}, {"C", {"CCC3"}}}));
  EXPECT_TRUE(odd.empty()) << odd.front();
  EXPECT_EQ(ServerMembership(), (Membership{{"B", {"STAY1"}}, {"C", {"CCC3"}}}));
  EXPECT_TRUE(WaitForLog("AAA1 leaves : B"));
}

// The room list spells the static room "Lobby" while joins name it as the
// client asked, upper-cased: a directory keying rooms by name must see every
// leave under the name of that member's join, however the member goes, and
// whether it learnt of the member from the snapshot or from the join event.
TEST_F(DirectoryTest, LeaveNamesTheRoomAsTheJoinDidNotAsTheRoomListSpellsIt) {
  std::ofstream("xroomlist.txt") << "101\nLobby\n";
  StartWithDirectory();
  TestClient& closer = Joined("SNAP1", "lobby");
  TestClient& mover = Joined("SNAP2", "lobby");
  ASSERT_TRUE(WaitForLog("Unable to connect to Monitor Server"));
  directory_.Listen();
  ASSERT_TRUE(WaitForEntries(0, 2));
  TestClient& refused = Joined("LIVE1", "Lobby");
  TestClient& dropped = Joined("LIVE2", "LOBBY");
  ASSERT_TRUE(WaitForEntries(0, 4));

  closer.Close();
  mover.SendJoin("SNAP2", "ELSEWHERE", "QTH SNAP2", "");
  WaitForMemberList(mover);
  refused.SendJoin("LIVE1", "ADMIN", "", "guess");  // refused, then dropped
  ASSERT_TRUE(refused.WaitClosed());
  dropped.SendByte(99);
  ASSERT_TRUE(dropped.WaitClosed());
  ASSERT_TRUE(WaitForEntries(0, 9));

  std::vector<std::string> odd;
  const auto entries = Last().Entries();
  EXPECT_EQ(Rebuild(Last(), &odd), (Membership{{"ELSEWHERE", {"SNAP2"}}}));
  EXPECT_TRUE(odd.empty()) << odd.front();
  for (const auto& callsign : {"SNAP1", "SNAP2", "LIVE1", "LIVE2"}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), Left("LOBBY", callsign)), entries.end())
        << callsign;
  }
}

// A directory that answers (an acknowledgement, a keep-alive, a burst far
// larger than one read) is still there: its bytes are dropped, the link and
// the queued events stay, and no new registration follows.
TEST_F(DirectoryTest, BytesFromTheDirectoryAreIgnoredAndNeverTakenForAClose) {
  directory_.Listen();
  StartWithDirectory();
  ASSERT_TRUE(WaitForLog("Sent refresh packet : 0"));
  directory_.Answer("\x01");
  Joined("ACK1", "101");
  ASSERT_TRUE(WaitForEntries(0, 1));
  directory_.Answer(std::string(300000, '\x17'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a forwarding period or so
  Joined("ACK2", "LOBBY");
  ASSERT_TRUE(WaitForEntries(0, 2));
  directory_.Answer("keep-alive");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));

  EXPECT_EQ(directory_.Connections().size(), 1u);
  EXPECT_FALSE(LogHas("Monitor Server closed the connection"));
  EXPECT_EQ(Last().Entries(), (std::vector<DirectoryEntry>{Present("101", "ACK1"), Present("LOBBY", "ACK2")}));
}

TEST_F(DirectoryTest, UnreachableDirectoryIsLoggedAndRetriedWhileClientsAreServed) {
  StartWithDirectory();
  ASSERT_TRUE(WaitFor([] {
    const auto messages = LogMessages();
    return std::count(messages.begin(), messages.end(), "We are not connected to Monitor Server") >= 1;
  }));
  const std::vector<std::string> expected = {
      "Monitor thread executing", "Attempting to connect to System Monitor Server",
      "Connecting to Monitor Server", "Unable to connect to Monitor Server",
      "We are not connected to Monitor Server"};
  const auto messages = LogMessages();
  auto at = std::find(messages.begin(), messages.end(), expected[0]);
  for (const auto& line : expected) {
    at = std::find(at, messages.end(), line);
    EXPECT_NE(at, messages.end()) << line;
  }

  TestClient& first = Joined("EE5", "101");
  Joined("FF6", "101");
  const auto announced = first.NextOfType(MT_MEMBERS);
  ASSERT_TRUE(announced);
  ASSERT_EQ(announced->Members.size(), 1u);
  EXPECT_EQ(announced->Members[0].Callsign, "FF6");
  EXPECT_EQ(MembersOf("101"), 2u);
}

TEST_F(DirectoryTest, DirectoryThatClosesOrGoesAwayGetsANewRegistrationWithAFreshSnapshot) {
  directory_.Listen();
  StartWithDirectory();
  Joined("RE1", "101");
  ASSERT_TRUE(WaitForStream(0, [](const DirectoryStream& s) {
    return s.Entries() == std::vector<DirectoryEntry>{Present("101", "RE1")};
  }));

  directory_.CloseConnection();
  ASSERT_TRUE(WaitForEntries(1, 1));
  EXPECT_TRUE(LogHas("Monitor Server closed the connection"));

  directory_.StopListening();
  ASSERT_TRUE(WaitForLog("Unable to connect to Monitor Server"));
  Joined("RE2", "LOBBY");
  directory_.Listen();
  ASSERT_TRUE(WaitForEntries(2, 2));

  const auto connections = directory_.Connections();
  ASSERT_EQ(connections.size(), 3u);
  const std::string login =
      std::string(1, '\x15') + TestClient::EncodeInt32(201) + TestClient::EncodeInt32(TestServerId);
  const std::vector<std::vector<DirectoryEntry>> snapshots = {
      {Present("101", "RE1")}, {Present("101", "RE1")}, {Present("101", "RE1"), Present("LOBBY", "RE2")}};
  for (size_t i = 0; i < connections.size(); ++i) {
    EXPECT_EQ(connections[i].substr(0, login.size()), login) << i;
    EXPECT_EQ(ParseDirectoryStream(connections[i]).Messages.at(0), snapshots[i]) << i;
  }
}

TEST_F(DirectoryTest, ARunOfFailedConnectsIsLoggedOnceThenSummedUpAndItsEndTold) {
  TKivoxTiming timing = FastTiming();
  timing.MonitorSummaryMs = 400;
  StartServer({}, timing, directory_.Port(), TestServerId);
  // Several retries and at least two summaries' worth of time.
  ASSERT_TRUE(WaitFor([] {
    const auto messages = LogMessages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
             return m.rfind("Monitor Server still unreachable after ", 0) == 0;
           }) >= 2;
  }, 20000));
  const auto failing = LogMessages();
  for (const char* once : {"Unable to connect to Monitor Server", "We are not connected to Monitor Server",
                           "Attempting to connect to System Monitor Server", "Connecting to Monitor Server"})
    EXPECT_EQ(std::count(failing.begin(), failing.end(), once), 1) << once;

  directory_.Listen();
  // The end of the run is told just after the connect line, so it is waited for.
  EXPECT_TRUE(WaitFor([] {
    const auto messages = LogMessages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("Monitor Server reached again after ", 0) == 0 && m.find(" attempts") != std::string::npos;
    });
  }, 20000));
  // A later loss starts a new run, which is told again.
  directory_.StopListening();
  ASSERT_TRUE(WaitFor([] {
    const auto now = LogMessages();
    return std::count(now.begin(), now.end(), "Unable to connect to Monitor Server") == 2;
  }, 20000));
}

// Drives a handful of clients from one thread: joins, moves, talk spells and
// leaves at random, reading nothing but draining what the server sends.
class ChurnWorker {
 public:
  ChurnWorker(int id, uint16_t port) : id_(id), port_(port), random_(id) {}

  void Run(std::stop_token token) {
    for (int i = 0; i < 4; ++i) Join();
    while (!token.stop_requested()) {
      Act();
      for (auto& client : clients_) Drain(*client);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  std::vector<std::unique_ptr<TestClient>> TakeClients() { return std::move(clients_); }

 private:
  static const std::vector<std::string>& Rooms() {
    static const std::vector<std::string> rooms = {"101", "LOBBY", "RED", "GREEN", "BLUE"};
    return rooms;
  }

  const std::string& AnyRoom() { return Rooms()[random_() % Rooms().size()]; }

  void Join() {
    auto client = std::make_unique<TestClient>();
    if (!client->Connect(port_)) return;
    const std::string callsign = "W" + std::to_string(id_) + "N" + std::to_string(serial_++);
    client->SendVersion(120);
    client->SendLogin(120, 5000 + id_ * 1000 + serial_);
    client->SendJoin(callsign, AnyRoom(), "QTH " + callsign, "");
    callsigns_.push_back(callsign);
    clients_.push_back(std::move(client));
  }

  void Act() {
    if (clients_.empty()) return Join();
    const size_t pick = random_() % clients_.size();
    TestClient& client = *clients_[pick];
    switch (random_() % 6) {
      case 0:
      case 1:
        client.SendJoin(callsigns_[pick], AnyRoom(), "QTH " + callsigns_[pick], "");
        break;
      case 2:
        client.SendAudio(TestClient::AudioPayload(static_cast<uint8_t>(pick)));
        client.SendByte(MT_ENDTX);
        break;
      case 3:
        clients_.erase(clients_.begin() + static_cast<long>(pick));
        callsigns_.erase(callsigns_.begin() + static_cast<long>(pick));
        break;
      default:
        if (clients_.size() < 8) Join();
        break;
    }
  }

  static void Drain(TestClient& client) {
    char buffer[8192];
    while (client.Fd() >= 0 && ::recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  int id_;
  uint16_t port_;
  std::mt19937 random_;
  int serial_ = 0;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::vector<std::string> callsigns_;
};

TEST_F(DirectoryTest, LastSnapshotPlusLaterEventsRebuildEveryRoomDespiteChurnAndReconnects) {
  directory_.Listen();
  StartWithDirectory();
  constexpr int Workers = 4;
  std::vector<ChurnWorker> workers;
  for (int id = 0; id < Workers; ++id) workers.emplace_back(id, port_);
  constexpr size_t Closes = 5;
  {
    std::vector<std::jthread> threads;
    for (auto& worker : workers) threads.emplace_back([&worker](std::stop_token token) { worker.Run(token); });
    std::mt19937 random(7);
    for (size_t closed = 0; closed < Closes; ++closed) {
      ASSERT_TRUE(WaitForStream(closed, [](const DirectoryStream&) { return true; })) << closed;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
      directory_.CloseConnection();
    }
    // Activity goes on for a while on the last connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  std::vector<std::unique_ptr<TestClient>> survivors;
  for (auto& worker : workers) {
    for (auto& client : worker.TakeClients()) survivors.push_back(std::move(client));
  }

  EXPECT_TRUE(WaitFor([&] {
    const auto stream = Last();
    return stream.Registered && !stream.Malformed && Rebuild(stream) == ServerMembership();
  }, 10000));
  EXPECT_EQ(Rebuild(Last()), ServerMembership());
  EXPECT_FALSE(ServerMembership().empty());

  const auto connections = directory_.Connections();
  EXPECT_GT(connections.size(), Closes);
  for (const auto& bytes : connections) {
    const auto stream = ParseDirectoryStream(bytes);
    EXPECT_FALSE(stream.Malformed);
    std::vector<std::string> odd;
    Rebuild(stream, &odd);
    EXPECT_EQ(odd, std::vector<std::string>{});
  }
}

}  // namespace
