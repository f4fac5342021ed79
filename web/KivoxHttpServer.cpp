/*
 * Serves HTTP/1.1 on libmicrohttpd's thread pool from a socket that Bind opens and Start hands to
 * the daemon. Connection notifications record each connection's descriptor, numeric address and
 * waiting time in connections_, and mark one over a soft cap as shed. The first Handle call, made
 * once the headers are in, runs Refusal, which can answer 503, 431, 405 or 413 with Connection:
 * close before any body is read. The next call sends the path to its route through Answer.
 * RequestDone and CutOverdue, both under lock_, shut down a connection that waits for its next
 * request past RequestDeadline.
 */
#include "web/KivoxHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "net/IdAddress.h"

namespace {

// Gives the peer's numeric address without a port, or "?" when libmicrohttpd gave none. IPv4 is
// formatted here and IPv6 by the shared formatter. Any other family yields the zero-filled buffer,
// an empty string.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return "?";
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6)
    // Shared with the voice port's text: should the plane ever take IPv4 on
    // an IPv6 socket, such a client still counts as its dotted address.
    return ::AddressText(*reinterpret_cast<const sockaddr_storage*>(address));
  return text;
}

// Running totals over all request headers, filled by CountHeader.
struct THeaderSize {
  size_t Bytes = 0;
  size_t Lines = 0;
};

// Each header adds its key, its value and 4 more bytes, so "Host: ab" counts 4 + 2 + 4 = 10 bytes
// and one line. A null value counts as empty. MHD_YES lets the walk visit every header.
MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* size = static_cast<THeaderSize*>(cls);
  size->Bytes += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
  ++size->Lines;
  return MHD_YES;
}

// Any Transfer-Encoding header counts as a body. A Content-Length counts only if it holds a
// character other than '0', space or tab, so "0" and "00" mean no body and "10" means one.
bool HasBody(MHD_Connection* connection) {
  if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding")) return true;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  return length != nullptr && std::string_view(length).find_first_not_of("0 \t") != std::string_view::npos;
}

// A stream's reader and its end, owned by libmicrohttpd's response.
struct TStreamHolder {
  std::function<ssize_t(char*, size_t)> Read;
  std::function<void()> End;
};

// libmicrohttpd's content reader. The position argument is not passed on, so the reader has to
// track its own place.
ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t size) {
  return static_cast<TStreamHolder*>(cls)->Read(buffer, size);
}

// Takes the holder back from libmicrohttpd's free callback, so it is deleted right after End runs.
// An empty End is skipped.
void FreeStream(void* cls) {
  std::unique_ptr<TStreamHolder> holder(static_cast<TStreamHolder*>(cls));
  if (holder->End) holder->End();
}

// A streamed reply becomes a response of unknown length, read in blocks of up to 4096 bytes. A
// whole body is copied into the response, so the reply may die when this returns.
MHD_Result Queue(MHD_Connection* connection, TKivoxHttpReply reply) {
  MHD_Response* response;
  if (reply.StreamRead) {
    auto holder = std::make_unique<TStreamHolder>();
    holder->Read = std::move(reply.StreamRead);
    holder->End = std::move(reply.StreamEnd);
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadStream, holder.get(),
                                                 FreeStream);
    if (response == nullptr) {
      // FreeStream never runs for a response that was not created, so End is called here. Without
      // it the stream would keep its place.
      if (holder->End) holder->End();  // the stream gives its place back
      return MHD_NO;
    }
    holder.release();  // FreeStream owns it now
  } else {
    response = MHD_create_response_from_buffer(reply.Body.size(), reply.Body.data(),
                                               MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", reply.ContentType.c_str());
  for (const auto& [name, value] : reply.Headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, unsigned(reply.Status), response);
  // Drops this function's reference only. The queued response stays alive until libmicrohttpd has
  // sent it.
  MHD_destroy_response(response);
  return queued;
}

// Every refusal ends its connection, so any bytes the client sent after the headers are never
// taken for another request.
TKivoxHttpReply Closing(TKivoxHttpReply reply) {
  reply.Headers.emplace_back("Connection", "close");
  return reply;
}

}  // namespace

// Static entry points: libmicrohttpd hands back the server pointer that Start registered for each
// of them.
struct TKivoxHttpServer::TCallbacks {
  static void Notify(void* self, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    // Any code but STARTED is the connection's close, which drops its entry and its per-address
    // count.
    auto* server = static_cast<TKivoxHttpServer*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      server->Opened(connection);
    else
      server->Closed(connection);
  }
  static void Completed(void* self, MHD_Connection* connection, void**,
                        MHD_RequestTerminationCode) {
    // Runs when a request ends, answered or not, and restarts the deadline clock for a keep-alive
    // connection's next request.
    static_cast<TKivoxHttpServer*>(self)->RequestDone(connection);
  }
  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* uploadSize,
                           void** context) {
    auto* server = static_cast<TKivoxHttpServer*>(self);
    // The first call comes once the headers are in. A refusal is queued at
    // once, so a body is never read (libmicrohttpd then closes the
    // connection after the answer). Anything else is answered at the next
    // call: one queued earlier would be taken for a refusal, and closed.
    if (*context == nullptr) {
      *context = self;
      if (auto refusal = server->Refusal(connection, method)) return Queue(connection, std::move(*refusal));
      return MHD_YES;
    }
    // Upload bytes that still reach here are discarded by marking them consumed. The answer waits
    // for the final call, which carries none.
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    return Queue(connection, server->Answer(connection, url));
  }
};

// Copied out, so the value outlives the connection. nullopt when the query string lacks the name.
std::optional<std::string> TKivoxHttpRequest::Query(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection_, MHD_GET_ARGUMENT_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> TKivoxHttpRequest::Header(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Plain text with a trailing newline, marked no-store so no cache keeps a refusal.
TKivoxHttpReply HttpError(int status, const std::string& text) {
  TKivoxHttpReply reply;
  reply.Status = status;
  reply.Body = text + "\n";
  reply.Headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

TKivoxHttpReply HttpNotFound() {
  TKivoxHttpReply reply;
  reply.Status = 404;
  reply.ContentType = "application/json";
  reply.Body = nlohmann::json{{"error", "not found"}}.dump() + "\n";
  reply.Headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

TKivoxHttpServer::TKivoxHttpServer(TKivoxHttpLimits limits,
                                   std::map<std::string, TKivoxHttpRoute> routes)
    : limits_(limits), routes_(std::move(routes)) {}

TKivoxHttpServer::~TKivoxHttpServer() {
  // Without a daemon (Start never ran or failed), the socket that Bind opened is closed here
  // instead.
  if (daemon_ != nullptr)
    MHD_stop_daemon(daemon_);  // closes the listening socket too
  else if (listening_ >= 0)
    ::close(listening_);
}

void TKivoxHttpServer::Bind(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t length;
  // Any ':' in the host picks IPv6. The host must be a numeric literal: "::1" binds IPv6, and a
  // name such as "localhost" throws, because nothing is resolved.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1)
      throw std::runtime_error("not an IPv6 address");
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) != 1)
      throw std::runtime_error("not an IPv4 address");
    length = sizeof in4;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  // SO_REUSEADDR only: a port held by another process must fail the bind
  // (SO_REUSEPORT would let a second daemon share it).
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The IPv6 socket takes IPv6 peers only, never mapped IPv4 ones.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(error));
  }
  // Reads the bound address back, so a port of 0 yields the number the system chose.
  length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<sockaddr_in&>(address).sin_port);
  // Set only after bind and listen succeed, so the destructor closes only a listening socket.
  listening_ = fd;
}

void TKivoxHttpServer::Start() {
  // With the defaults, MaxConnections 256 gives hardTotal 256 + 64 = 320, and 8 per address gives
  // 16.
  assert(listening_ >= 0 && daemon_ == nullptr);
  // The hard caps sit above the soft ones, so that a connection past a soft
  // cap can still hear a 503; past the hard ones it is closed at accept.
  const unsigned hardTotal = unsigned(limits_.MaxConnections + limits_.MaxConnections / 4);
  const unsigned hardPerAddress = unsigned(limits_.MaxConnectionsPerAddress * 2);
  // Suspend and resume are allowed so a streamed reply can park its connection without holding a
  // pool thread.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
      nullptr, &TCallbacks::Handle, this, MHD_OPTION_LISTEN_SOCKET, listening_,
      MHD_OPTION_THREAD_POOL_SIZE, limits_.Threads, MHD_OPTION_CONNECTION_LIMIT, hardTotal,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, hardPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits_.ConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, limits_.IdleSeconds,
      MHD_OPTION_NOTIFY_CONNECTION, &TCallbacks::Notify, this, MHD_OPTION_NOTIFY_COMPLETED,
      &TCallbacks::Completed, this, MHD_OPTION_END);
  // On failure daemon_ stays null, and the destructor closes listening_ itself.
  if (daemon_ == nullptr) throw std::runtime_error("the HTTP server did not start");
}

void TKivoxHttpServer::Opened(MHD_Connection* connection) {
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* client =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  TConnection entry;
  entry.Fd = fd ? fd->connect_fd : -1;
  entry.Address = AddressText(client ? client->client_addr : nullptr);
  entry.WaitingSince = std::chrono::steady_clock::now();
  // Each answer goes out in one piece; a keep-alive request must not wait
  // for the peer's delayed acknowledgement of the last one.
  if (entry.Fd >= 0) {
    const int yes = 1;
    ::setsockopt(entry.Fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  std::lock_guard guard(lock_);
  // A connection with no known address is counted under "?", so all such connections share one
  // per-address count.
  size_t& fromAddress = perAddress_[entry.Address];
  // Decided against the counts before this connection is added. With 256 entries already, the
  // 257th is shed. It is still counted, so it holds a place until it closes.
  entry.Shed = connections_.size() >= limits_.MaxConnections ||
               fromAddress >= limits_.MaxConnectionsPerAddress;
  ++fromAddress;
  connections_[connection] = std::move(entry);
}

void TKivoxHttpServer::Closed(MHD_Connection* connection) {
  // libmicrohttpd closes the descriptor after this returns, so CutOverdue,
  // under the same lock, never shuts down a number already reused.
  std::lock_guard guard(lock_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  // An address whose count reaches zero is erased, so the map holds only addresses with open
  // connections.
  if (const auto count = perAddress_.find(found->second.Address);
      count != perAddress_.end() && --count->second == 0)
    perAddress_.erase(count);
  connections_.erase(found);
}

void TKivoxHttpServer::RequestDone(MHD_Connection* connection) {
  std::lock_guard guard(lock_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  // The connection now waits for another request, and its deadline runs from now. Opened set the
  // clock for the first request.
  found->second.Waiting = true;
  found->second.WaitingSince = std::chrono::steady_clock::now();
}

void TKivoxHttpServer::CutOverdue() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock_);
  for (auto& [connection, entry] : connections_) {
    // Only connections waiting for a request with a known descriptor qualify. Cut makes the
    // shutdown happen at most once per connection.
    if (!entry.Waiting || entry.Cut || entry.Fd < 0) continue;
    if (now - entry.WaitingSince < limits_.RequestDeadline) continue;
    // The event loop sees the end of the stream and closes it itself.
    ::shutdown(entry.Fd, SHUT_RDWR);
    entry.Cut = true;
  }
}

std::optional<TKivoxHttpReply> TKivoxHttpServer::Refusal(MHD_Connection* connection,
                                                         const char* method) {
  bool shed = false;
  {
    std::lock_guard guard(lock_);
    if (const auto found = connections_.find(connection); found != connections_.end()) {
      // The headers have arrived, so the deadline no longer applies while the route runs.
      found->second.Waiting = false;
      shed = found->second.Shed;
    }
  }
  // Checks run in order: shed, header size, method, then body. A POST with a body therefore gets
  // 405, not 413.
  if (shed) return Closing(HttpError(503, "busy"));
  THeaderSize size;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CountHeader, &size);
  if (size.Bytes > limits_.MaxHeaderBytes || size.Lines > limits_.MaxHeaderLines)
    return Closing(HttpError(431, "request headers too large"));
  const bool body = HasBody(connection);
  const std::string_view verb(method);
  if (verb != "GET" && verb != "HEAD") {
    TKivoxHttpReply reply = HttpError(405, "read-only");
    reply.Headers.emplace_back("Allow", "GET, HEAD");
    return Closing(std::move(reply));
  }
  if (body) return Closing(HttpError(413, "this server takes no request body"));
  return std::nullopt;
}

TKivoxHttpReply TKivoxHttpServer::Answer(MHD_Connection* connection, const char* url) {
  std::string address;
  {
    std::lock_guard guard(lock_);
    if (const auto found = connections_.find(connection); found != connections_.end())
      address = found->second.Address;
  }
  // Routes match the exact URL path. Anything else gets the JSON 404.
  const auto route = routes_.find(url);
  if (route == routes_.end()) return HttpNotFound();
  return route->second(TKivoxHttpRequest(connection, url, address));
}
