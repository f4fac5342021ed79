// Listening on both families, the address text peers get, and clients that
// resolve a name to several addresses and try each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IdAddress.h"
#include "net/IdException.h"
#include "net/IdPeerThread.h"
#include "net/IdTCPClient.h"
#include "net/IdTCPServer.h"
#include "tests/net/Loopback.h"

namespace {

using namespace loopback;

bool HasIPv6Loopback() {
  TSocketHandle socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return socket.Valid() &&
         ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

#define REQUIRE_IPV6()                                               \
  do {                                                               \
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here"; \
  } while (false)

sockaddr_storage Storage(const std::string& text) {
  sockaddr_storage address{};
  if (text.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in4.sin_addr), 1) << text;
  }
  return address;
}

TEST(AddressText, MappedIPv4IsDottedAndIPv6IsCanonical) {
  const struct {
    const char* raw;
    const char* text;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8::ffff:0:1", "2001:db8::ffff:0:1"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressText(Storage(c.raw)), c.text) << c.raw;
  EXPECT_EQ(AddressText(sockaddr_storage{}), "");
}

TEST(AddressText, NumericAddressTakesLiteralsWithOrWithoutBracketsForIPv6Only) {
  const struct {
    const char* written;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"}, {"::", "::"},         {"[::]", "::"},
      {"[::1]", "::1"},       {"::1", "::1"},       {"127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", nullptr}, {"localhost", nullptr}, {"", nullptr},
      {"[]", nullptr},        {"[::1", nullptr},    {"1.2.3", nullptr},
      {"::1:10024:", nullptr}, {"127.0.0.1:10024", nullptr}, {" ::1", nullptr},
  };
  for (const auto& c : cases) {
    const auto address = NumericAddress(c.written);
    if (c.address == nullptr) {
      EXPECT_FALSE(address) << c.written;
    } else {
      ASSERT_TRUE(address) << c.written;
      EXPECT_EQ(*address, c.address);
    }
  }
  EXPECT_EQ(EndpointText("::1", 80), "[::1]:80");
  EXPECT_EQ(EndpointText("127.0.0.1", 80), "127.0.0.1:80");
}

// A server whose sessions record their peer's address text and end.
class ListeningTest : public ::testing::Test {
 protected:
  ListeningTest() {
    timing_.ListenSliceMs = 20;
    timing_.TerminateCheckMs = 20;
    server_ = std::make_unique<TIdTCPServer>(timing_);
    server_->OnConnect = [this](TIdPeerThread& peer) {
      std::lock_guard guard(lock_);
      peers_.push_back(peer.Connection->PeerAddress());
    };
    server_->OnExecute = [](TIdPeerThread& peer) {
      char byte;
      peer.Connection->ReadBytes(&byte, 1);
    };
  }

  // Connects to the address and port; answers whether it was accepted.
  static bool Reaches(const std::string& address, uint16_t port) {
    sockaddr_storage remote = Storage(address);
    socklen_t length;
    if (remote.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(remote).sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      reinterpret_cast<sockaddr_in&>(remote).sin_port = htons(port);
      length = sizeof(sockaddr_in);
    }
    TSocketHandle socket(::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&remote), length) == 0;
  }

  std::vector<std::string> Peers() {
    std::lock_guard guard(lock_);
    return peers_;
  }

  TKivoxTiming timing_;
  std::unique_ptr<TIdTCPServer> server_;
  std::mutex lock_;  // guards peers_
  std::vector<std::string> peers_;
};

TEST_F(ListeningTest, TheDefaultTakesBothFamiliesAndAnIPv4PeerReadsAsDotted) {
  REQUIRE_IPV6();
  server_->SetActive(true);
  EXPECT_EQ(server_->FallbackNote(), "");
  EXPECT_TRUE(Reaches("127.0.0.1", server_->BoundPort()));
  ASSERT_TRUE(WaitUntil([&] { return Peers().size() == 1; }));
  EXPECT_TRUE(Reaches("::1", server_->BoundPort()));
  ASSERT_TRUE(WaitUntil([&] { return Peers().size() == 2; }));
  EXPECT_EQ(Peers(), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(ListeningTest, BindingsListenOnTheirAddressesAloneOnOnePort) {
  REQUIRE_IPV6();
  const struct {
    std::vector<std::string> bindings;
    bool v4, v6;
  } cases[] = {
      {{"0.0.0.0"}, true, false},
      {{"::1"}, false, true},
      {{"127.0.0.1", "::1"}, true, true},
      {{"0.0.0.0", "::"}, true, true},  // "::" is IPv6 only beside an IPv4 address
      {{"::"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings.front() + (c.bindings.size() > 1 ? "," + c.bindings.back() : ""));
    server_ = std::make_unique<TIdTCPServer>(timing_);
    server_->Bindings = c.bindings;
    server_->SetActive(true);
    EXPECT_EQ(Reaches("127.0.0.1", server_->BoundPort()), c.v4);
    EXPECT_EQ(Reaches("::1", server_->BoundPort()), c.v6);
    server_->SetActive(false);
  }
}

TEST_F(ListeningTest, ABindingThatCannotBeHadNamesItsAddressAndTheReason) {
  REQUIRE_IPV6();
  TIdTCPServer holder(timing_);
  holder.Bindings = {"::1"};
  holder.SetActive(true);
  server_->Bindings = {"127.0.0.1", "::1"};
  server_->DefaultPort = holder.BoundPort();
  try {
    server_->SetActive(true);
    FAIL() << "the second bind succeeded";
  } catch (const EIdException& error) {
    EXPECT_EQ(std::string(error.what()), "cannot listen on [::1]:" +
                                             std::to_string(holder.BoundPort()) +
                                             ": Address already in use");
  }
  EXPECT_FALSE(server_->Active());
  // The IPv4 socket opened before the failure was closed again.
  EXPECT_FALSE(Reaches("127.0.0.1", holder.BoundPort()));
}

TEST(ClientOverIPv6, ConnectsToIPv6LiteralsWithAndWithoutBrackets) {
  REQUIRE_IPV6();
  TKivoxTiming timing;
  TIdTCPServer server(timing);
  server.Bindings = {"::1"};
  server.OnExecute = [](TIdPeerThread& peer) {
    char byte;
    peer.Connection->ReadBytes(&byte, 1);
  };
  server.SetActive(true);
  for (const std::string host : {"::1", "[::1]"}) {
    TIdTCPClient client;
    client.Host = host;
    client.Port = server.BoundPort();
    client.Connect(3000);
    EXPECT_TRUE(client.IsConnected()) << host;
    EXPECT_EQ(client.PeerAddress(), "::1");
    EXPECT_EQ(client.TriedAddresses(), std::vector<std::string>{"::1"});
  }
}

// In a child of its own, a mount namespace lends the name "twohomes" both
// loopback addresses (::1 first, as the resolver orders them); the server
// listens on one family only, so one of the two runs must pass over the
// address that refuses. Exit status: 0 connected as expected, 2 no
// namespace here, 1 anything else.
int ConnectInChild(const std::string& hosts, uint16_t port, const std::string& expected) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    try {
      TIdTCPClient client;
      client.Host = "twohomes";
      client.Port = port;
      client.Connect(3000);
      const auto& tried = client.TriedAddresses();
      ::_exit(client.IsConnected() && client.PeerAddress() == expected && tried.size() >= 1 &&
                      tried.back() == expected
                  ? 0
                  : 1);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(ClientOverIPv6, EveryAddressOfANameIsTriedInTurn) {
  REQUIRE_IPV6();
  const std::string hosts =
      (std::filesystem::temp_directory_path() / ("kivox-hosts-" + std::to_string(::getpid())))
          .string();
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 twohomes\n127.0.0.1 twohomes\n";
  for (const std::string only : {"127.0.0.1", "::1"}) {
    TKivoxTiming timing;
    TIdTCPServer server(timing);
    server.Bindings = {only};
    server.OnExecute = [](TIdPeerThread& peer) {
      char byte;
      peer.Connection->ReadBytes(&byte, 1);
    };
    server.SetActive(true);
    const int status = ConnectInChild(hosts, server.BoundPort(), only);
    if (status == 2) {
      std::filesystem::remove(hosts);
      GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(status, 0) << "listening on " << only;
  }
  std::filesystem::remove(hosts);
}

TEST(ClientOverIPv6, AFailedConnectToEveryAddressLeavesTheTriedOnesAndNoSocket) {
  REQUIRE_IPV6();
  uint16_t port = 0;
  {
    TSocketHandle probe = Listen(1, port);
  }
  TIdTCPClient client;
  client.Host = "::1";
  client.Port = port;
  EXPECT_THROW(client.Connect(3000), EIdConnectException);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.TriedAddresses(), std::vector<std::string>{"::1"});
}

}  // namespace
