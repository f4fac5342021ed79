/*
 * Runs one thread that keeps this server registered with the directory and forwards the room
 * list's queued events to it. Execute loops until stopped. When disconnected it calls
 * ConnectAndRegister, which sends the login, the server description and a fresh member snapshot.
 * When connected it drains input, forwards the queue, then sleeps in slices. Failures close the
 * socket and switch the queue off through DropConnection. CountFailure and CountSuccess keep a run
 * of failed connects down to a few log lines. All state besides reregister_ is touched by the
 * monitor thread only.
 */
#include "server/KivoxMonitor.h"

#include <chrono>
#include <string>

#include "net/StopSleep.h"
#include "net/ThreadName.h"
#include "protocol/KivoxIO.h"
#include "protocol/MessageTypes.h"
#include "server/KivoxClasses.h"
#include "server/KivoxRoomList.h"

namespace {

void WriteInt32Raw(TIdTCPConnection& connection, int32_t value) {
  const std::string bytes = EncodeInt32(value);
  connection.SendRaw(bytes.data(), bytes.size());
}

void WriteByteRaw(TIdTCPConnection& connection, uint8_t value) { connection.SendRaw(&value, 1); }

}  // namespace

MonitorServerThread::MonitorServerThread(TKivox& server, const TKivoxTiming& timing)
    : server_(server), timing_(timing) {}

MonitorServerThread::~MonitorServerThread() {
  // The stop is requested first so that a sleep in Execute returns at its next slice and the join
  // does not wait out a full interval.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void MonitorServerThread::Resume() {
  // Calling it again while the thread runs does nothing, so only one thread ever drives the
  // connection.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token token) {
    NameThisThread("directory");
    Execute(token);
  });
}

// Sleeps MonitorRetrySlices times MonitorRetrySliceMs, one slice at a time, so a stop is noticed
// within one slice. False means the thread was stopped and Execute must return.
bool MonitorServerThread::WaitRetry(std::stop_token token) {
  for (int i = 0; i < timing_.MonitorRetrySlices; ++i) {
    if (!SleepUnlessStopped(token, std::chrono::milliseconds(timing_.MonitorRetrySliceMs))) return false;
  }
  return true;
}

// Turning the queue off stops events piling up while nobody can receive them. An error from that
// step is ignored, because the socket is already closed.
void MonitorServerThread::DropConnection() {
  server_.MonitorClient.CloseSocket();
  try {
    server_.RoomList->SetQueueEnabled(false);
  } catch (const std::exception&) {
  }
}

// The first failure of a run logs once and starts the summary clock. Each later one is only
// counted until MonitorSummaryMs has passed. With 15 s retries and a 60 s summary, roughly every
// fourth retry logs a line with the count of attempts since the last one.
void MonitorServerThread::CountFailure() {
  const auto now = std::chrono::steady_clock::now();
  if (failures_++ == 0) {
    server_.Log("We are not connected to Monitor Server");
    lastSummary_ = now;
    failuresSinceSummary_ = 0;
    return;
  }
  ++failuresSinceSummary_;
  if (now - lastSummary_ >= std::chrono::milliseconds(timing_.MonitorSummaryMs)) {
    server_.Log("Monitor Server still unreachable after " + std::to_string(failuresSinceSummary_) +
                " more attempts; still trying");
    lastSummary_ = now;
    failuresSinceSummary_ = 0;
  }
}

// failures_ counts every attempt of the run, including the first, so its log line gives the whole
// run's length.
void MonitorServerThread::CountSuccess() {
  if (failures_ > 0)
    server_.Log("Monitor Server reached again after " + std::to_string(failures_) + " attempts");
  failures_ = 0;
}

void MonitorServerThread::Execute(std::stop_token token) {
  TIdTCPClient& client = server_.MonitorClient;
  while (!token.stop_requested()) {
    // Within a run of failures the retries are counted, not logged.
    const bool quiet = failures_ > 0 && !client.IsConnected();
    if (!quiet) server_.Log("Monitor thread executing");
    if (!client.IsConnected()) {
      // A fresh connect registers anew anyway, so a pending request to do so is already met.
      reregister_.store(false, std::memory_order_relaxed);
      if (!quiet) server_.Log("Attempting to connect to System Monitor Server");
      if (!ConnectAndRegister(quiet)) {
        CountFailure();
        if (!WaitRetry(token)) return;
      } else {
        CountSuccess();
      }
      continue;
    }
    if (token.stop_requested()) return;
    // Dropping the connection here makes the next pass reconnect and send the new description with
    // a fresh snapshot.
    if (reregister_.exchange(false, std::memory_order_relaxed)) {
      server_.Log("Registering anew with Monitor Server");
      DropConnection();
      continue;
    }
    // Whatever the directory answers is of no use here; it is read and
    // dropped so that it never fills the socket. Only an end of stream or a
    // socket error means the directory has gone.
    if (!client.DrainInput()) {
      server_.Log("Monitor Server closed the connection");
      DropConnection();
      if (!WaitRetry(token)) return;
      continue;
    }
    // A failed send has already dropped the connection, so the pause before reconnecting is the
    // same as after a lost directory.
    if (!ForwardQueuedEvents()) {
      if (!WaitRetry(token)) return;
      continue;
    }
    // A reregister request cuts the sleep short, so a description change reaches the directory
    // within one slice.
    for (int i = 0; i < timing_.MonitorSlices; ++i) {
      if (!SleepUnlessStopped(token, std::chrono::milliseconds(timing_.MonitorSliceMs))) return;
      if (reregister_.load(std::memory_order_relaxed)) break;
    }
  }
}

// Returns false only when the write fails. An empty queue or a closed client counts as nothing to
// do.
bool MonitorServerThread::ForwardQueuedEvents() {
  TIdTCPClient& client = server_.MonitorClient;
  const std::vector<uint8_t> copy = server_.RoomList->TakeQueue();
  if (copy.empty() || !client.IsConnected()) return true;
  server_.Log("Had stuff to send monitor " + std::to_string(copy.size()));
  server_.Log("Sending data stream...");
  try {
    client.WriteBytes(copy.data(), copy.size());
  } catch (const std::exception&) {
    server_.Log("Error sending system monitor stream");
    DropConnection();
    return false;
  }
  return true;
}

// The registration writes are each skipped once the connection is gone. A write that throws drops
// the connection. The function returns false in both cases.
bool MonitorServerThread::ConnectAndRegister(bool quiet) {
  TIdTCPClient& client = server_.MonitorClient;
  if (!quiet) server_.Log("Connecting to Monitor Server");
  try {
    client.Connect(timing_.MonitorConnectTimeoutMs, timing_.ConnectStepMs);
  } catch (const std::exception&) {
    if (!quiet) server_.Log("Unable to connect to Monitor Server");
    client.CloseSocket();
    return false;
  }
  // A directory that stops reading must not hold this thread forever.
  client.SetSendTimeout(timing_.SendTimeoutMs);
  server_.Log("Connected to Monitor Server");
  try {
    if (client.IsConnected()) WriteByte(client, MT_LOGIN);
    if (client.IsConnected()) WriteInt32(client, KivoxServerVersion);
    if (client.IsConnected()) WriteInt32(client, server_.ServerID);
    if (client.IsConnected()) WriteByteRaw(client, MT_DIRECTORYINFO);
    if (client.IsConnected()) WriteByteRaw(client, 1);
    if (client.IsConnected()) WriteInt32Raw(client, server_.Port);
    if (client.IsConnected())
      WriteStringToClient(client, server_.DirectoryDescription());
    if (client.IsConnected()) WriteByteRaw(client, MT_DIRECTORYEVENTS);
    if (client.IsConnected()) WriteInt32Raw(client, 1);
    if (client.IsConnected()) WriteInt32Raw(client, 2);
  } catch (const std::exception&) {
    DropConnection();
    return false;
  }
  try {
    // The snapshot is cut under the room locks; it is sent after they are
    // released, and events that follow it wait in the queue for the next pass.
    server_.RoomList->SetQueueEnabled(client.IsConnected());
    server_.RoomList->QueueAllMembers();
    server_.Log("Refreshing Monitor Server");
    const std::vector<uint8_t> snapshot = server_.RoomList->TakeQueue();
    if (!snapshot.empty()) client.WriteBytes(snapshot.data(), snapshot.size());
    server_.Log("Sent refresh packet : " + std::to_string(snapshot.size()));
  } catch (const std::exception&) {
    DropConnection();
  }
  // Even when the snapshot send failed this reports the connection's state, and Execute counts a
  // failure for it.
  return client.IsConnected();
}
