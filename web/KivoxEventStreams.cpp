/*
 * Serves server-sent events through libmicrohttpd from a ring of ready-made event blocks. Open
 * registers one stream per request and may queue a replay or a reset for a returning page. Read
 * fills microhttpd's buffer from the ring, and End unregisters the stream. When a stream has
 * nothing to send it suspends its connection. Each Watch call polls the suspended sockets for
 * hang-ups, moves the feed queue into the ring, and resumes streams that have a gone peer, a new
 * event or a heartbeat due. lock_ guards the ring, first_, next_, the stream list and the
 * per-address counts, and Stop makes every later Read end its stream.
 */
#include "web/KivoxEventStreams.h"

#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "web/KivoxPlaneJson.h"

namespace {

// "<epoch>-<n>" as sent in an id line; nothing for any other text.
std::optional<std::pair<uint64_t, uint64_t>> ParseId(const std::string& text) {
  // Only digits on both sides of the first dash are accepted, and each part must be consumed
  // whole: "7-12" gives {7, 12}, while "7-", "-12", "7-1x", "7-12-3" and numbers beyond uint64
  // give nothing.
  const auto dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  uint64_t epoch = 0, id = 0;
  const char* end = text.data() + text.size();
  const auto first = std::from_chars(text.data(), text.data() + dash, epoch);
  const auto second = std::from_chars(text.data() + dash + 1, end, id);
  if (first.ptr != text.data() + dash || first.ec != std::errc() || second.ptr != end ||
      second.ec != std::errc() || dash == 0 || dash + 1 == text.size())
    return std::nullopt;
  return std::pair{epoch, id};
}

}  // namespace

// The feed queue holds at least 256 events, or Replay if that is larger, between Watch calls.
// Whatever it drops is counted by Dropped, which Watch turns into a reset.
TKivoxEventStreams::TKivoxEventStreams(TKivoxEventFeed& feed, TKivoxStreamLimits limits,
                                       uint64_t epoch)
    : feed_(feed), limits_(limits), epoch_(epoch),
      queue_(feed.Subscribe(std::max<size_t>(limits.Replay, 256))) {}

TKivoxEventStreams::~TKivoxEventStreams() { feed_.Unsubscribe(queue_); }

std::string TKivoxEventStreams::IdText(uint64_t id) const {
  return std::to_string(epoch_) + "-" + std::to_string(id);
}

// Needs lock_ held. Each event is kept as its whole text block with id next_. Only the newest
// Replay blocks stay, and first_ is the id of the oldest, so ring_[id - first_] is event id. With
// Replay 4 and ids 10 to 15 added, the ring holds 12 to 15, first_ is 12 and next_ is 16.
void TKivoxEventStreams::AddLocked(const std::string& kind, const std::string& data) {
  ring_.push_back("id: " + IdText(next_) + "\nevent: " + kind + "\ndata: " + data + "\n\n");
  ++next_;
  while (ring_.size() > limits_.Replay) {
    ring_.pop_front();
    ++first_;
  }
}

size_t TKivoxEventStreams::Count() {
  std::lock_guard guard(lock_);
  return streams_.size();
}

TKivoxHttpReply TKivoxEventStreams::Open(const TKivoxHttpRequest& request) {
  // The socket descriptor is what Watch polls for hang-ups. Without one (-1), events and
  // heartbeats still wake the stream, but its peer leaving is not seen while it sleeps.
  const MHD_ConnectionInfo* fd =
      MHD_get_connection_info(request.Connection(), MHD_CONNECTION_INFO_CONNECTION_FD);
  auto stream = std::make_shared<TStream>();
  stream->Connection = request.Connection();
  stream->Fd = fd ? fd->connect_fd : -1;
  stream->Address = request.Address();
  stream->LastWrite = std::chrono::steady_clock::now();
  // retry asks the browser to wait 2000 ms before reconnecting, and the comment line is the first
  // thing every new stream receives.
  stream->Pending = "retry: 2000\n: kivox events\n\n";
  const auto lastId = request.Header("Last-Event-ID");
  {
    std::lock_guard guard(lock_);
    if (stopping_) return HttpError(503, "the server is stopping");
    // operator[] creates a zero count for a new address, so the refusal below erases it again and
    // the map holds only addresses with streams.
    size_t& fromAddress = perAddress_[stream->Address];
    if (streams_.size() >= limits_.MaxStreams || fromAddress >= limits_.MaxStreamsPerAddress) {
      if (fromAddress == 0) perAddress_.erase(stream->Address);
      return HttpError(503, "too many event subscribers");
    }
    ++fromAddress;
    // Without Last-Event-ID a stream starts at the next event and is sent nothing older.
    stream->Next = next_;
    if (lastId) {
      // Replay what the page missed while away, if the ring still holds
      // all of it; otherwise it must reload the status.
      const auto id = ParseId(*lastId);
      // Replay needs this epoch and id+1 within [first_, next_]. With first_ 5 and next_ 9, id 4
      // resumes at 5, and id 8 resumes at 9 with nothing to replay. Id 3 would need 4, which is
      // gone, so the page gets a reset carrying the newest id.
      if (id && id->first == epoch_ && id->second + 1 >= first_ && id->second < next_)
        stream->Next = id->second + 1;
      else
        stream->Pending += "id: " + IdText(next_ - 1) + "\nevent: reset\ndata: {}\n\n";
    }
    streams_.push_back(stream);
  }
  TKivoxHttpReply reply;
  reply.ContentType = "text/event-stream";
  reply.Headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  // The lambdas hold the shared_ptr, so the TStream lives as long as they do, even after End has
  // removed it from streams_.
  reply.StreamRead = [this, stream](char* buffer, size_t size) {
    return Read(*stream, buffer, size);
  };
  reply.StreamEnd = [this, stream] { End(stream); };
  return reply;
}

// Runs entirely under lock_. A gone peer ends with an error and stopping ends the stream cleanly.
// Text left in Pending is sent before any newer event.
ssize_t TKivoxEventStreams::Read(TStream& stream, char* buffer, size_t size) {
  std::lock_guard guard(lock_);
  if (stream.Gone) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
  if (stream.Pending.empty()) {
    // The stream's next event has already left the ring, so it cannot be caught up. It is cut off
    // and counted in dropped_, and a reconnect with its last id then gets a reset.
    if (stream.Next < first_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    // Whole blocks are appended until Pending reaches size, so Pending can outgrow the buffer; the
    // remainder goes out on later calls.
    while (stream.Next < next_ && stream.Pending.size() < size)
      stream.Pending += ring_[stream.Next++ - first_];
    const auto now = std::chrono::steady_clock::now();
    // A ping is added only when there is nothing else to send and Heartbeat has passed since the
    // last write.
    if (stream.Pending.empty() && now - stream.LastWrite >= limits_.Heartbeat)
      stream.Pending = ": ping\n\n";
  }
  if (stream.Pending.empty()) {
    // Asleep until the watch thread has something for it: fifty idle
    // streams must not keep the event loop busy.
    stream.Suspended = true;
    MHD_suspend_connection(stream.Connection);
    return 0;
  }
  // At most size bytes are copied and the rest is kept. LastWrite is reset so the heartbeat
  // interval counts from the last data sent.
  const size_t taken = std::min(size, stream.Pending.size());
  std::memcpy(buffer, stream.Pending.data(), taken);
  stream.Pending.erase(0, taken);
  stream.LastWrite = std::chrono::steady_clock::now();
  return ssize_t(taken);
}

// Removes the stream and lowers its address's count, erasing the address at zero so that
// MaxStreamsPerAddress counts only live streams.
void TKivoxEventStreams::End(const std::shared_ptr<TStream>& stream) {
  std::lock_guard guard(lock_);
  std::erase(streams_, stream);
  if (const auto count = perAddress_.find(stream->Address);
      count != perAddress_.end() && --count->second == 0)
    perAddress_.erase(count);
}

// Takes a snapshot under the lock, then polls without it, so Read and Open are not blocked for a
// whole Tick.
void TKivoxEventStreams::Watch() {
  std::vector<std::shared_ptr<TStream>> watched;
  std::vector<pollfd> sockets;
  {
    std::lock_guard guard(lock_);
    for (const auto& stream : streams_) {
      // POLLRDHUP reports a peer that closed while nothing was being written to it.
      if (!stream->Suspended || stream->Fd < 0) continue;
      watched.push_back(stream);
      sockets.push_back({stream->Fd, POLLRDHUP, 0});
    }
  }
  // A suspended connection is never closed, so its descriptor stays ours
  // to poll until it is resumed below.
  ::poll(sockets.data(), sockets.size(), int(limits_.Tick.count()));

  // A zero wait only drains what has already arrived; the poll above provides the pause.
  const auto events = queue_->Take(std::chrono::milliseconds(0));
  std::vector<MHD_Connection*> wake;
  {
    std::lock_guard guard(lock_);
    for (const auto& event : events) AddLocked(EventKindName(event.Kind), JsonText(EventJson(event)));
    // Events the feed dropped for us are missing from the ring: every page
    // must reload the status.
    if (const uint64_t lost = queue_->Dropped(); lost != queueDropped_) {
      queueDropped_ = lost;
      AddLocked("reset", "{}");
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      TStream& stream = *watched[i];
      // A stream resumed meanwhile, for instance by Stop, is skipped, because its poll result may
      // describe a descriptor that is no longer its own.
      if (!stream.Suspended) continue;
      if (sockets[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) stream.Gone = true;
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& stream : streams_) {
      if (!stream->Suspended) continue;
      // A gone peer is woken so that Read can end it with an error; the others are woken for a new
      // event or a due heartbeat.
      if (stream->Gone || stream->Next < next_ || now - stream->LastWrite >= limits_.Heartbeat) {
        stream->Suspended = false;
        wake.push_back(stream->Connection);
      }
    }
  }
  // Resumed outside the lock: the connections are still suspended until
  // then, so none of them can have been freed.
  for (MHD_Connection* connection : wake) MHD_resume_connection(connection);
}

// After this, Open refuses with 503 and Read ends every stream. Suspended streams are resumed so
// that they reach Read and end.
void TKivoxEventStreams::Stop() {
  std::vector<MHD_Connection*> wake;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (const auto& stream : streams_) {
      if (!stream->Suspended) continue;
      stream->Suspended = false;
      wake.push_back(stream->Connection);
    }
  }
  for (MHD_Connection* connection : wake) MHD_resume_connection(connection);
}
