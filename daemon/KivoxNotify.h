#pragma once
#include <string>

// Readiness for a service manager: one datagram per state change to the
// socket named by $NOTIFY_SOCKET. Written out rather than linked from
// libsystemd, since the protocol is a single sendto and the daemon needs no
// other part of that library. Without $NOTIFY_SOCKET nothing is sent.

// Any thread. Sends the state lines ("READY=1", "STOPPING=1", ...); false
// when there is no socket or the datagram could not be sent.
bool NotifyServiceManager(const std::string& state);

// Any thread. "RELOADING=1" with the monotonic time the manager asks for.
std::string ReloadingState();
