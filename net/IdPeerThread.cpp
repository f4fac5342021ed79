/*
 * Wraps an accepted connection in a session, starting its ping clock at accept and stopping its
 * ping thread before teardown.
 */
#include "net/IdPeerThread.h"

#include "net/IdTCPServer.h"
#include "net/TickCount.h"

// PingThread is declared last, so every other field is built before it receives *this.
TIdPeerThread::TIdPeerThread(TIdTCPServer& server,
                             std::unique_ptr<TIdTCPServerConnection> connection)
    : Connection(std::move(connection)), PingSentAt(TickCount()), PingThread(*this, server.PingScheduler()) {}

// Stopped in the body, before any member is destroyed, so the ping thread never sees a freed
// Connection.
TIdPeerThread::~TIdPeerThread() { PingThread.Stop(); }
