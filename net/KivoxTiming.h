#pragma once
#include <cstdint>

// Every timer of the system in one record, so that tests can run them fast.
// The defaults are the values the programs use.
struct TKivoxTiming {
  int32_t ReadTimeoutMs = 12000;          // client sessions, set at connect
  int32_t AdminReadTimeoutMs = 3600000;   // after a successful admin login
  int32_t PingSliceMs = 150;              // ping period = slices x slice
  int32_t PingSlices = 20;
  int32_t ListenSliceMs = 100;            // listener's readiness wait
  int32_t AcceptPauseMs = 200;            // listener's pause after a failed accept
  int32_t TerminateWaitMs = 12000;        // deactivation wait for peer threads
  int32_t TerminateCheckMs = 250;
  int32_t SendTimeoutMs = 5000;           // a send that takes no byte this long fails
  int32_t SocketSendBufferBytes = 32768;  // SO_SNDBUF of accepted sockets
  int32_t BacklogBytes = 4 << 20;         // a member's queue beyond its socket buffer; past it, dropped
  int32_t AdminUpdateSliceMs = 100;       // admin list period = slices x slice
  int32_t AdminUpdateSlices = 70;
  int32_t AdminLockoutMinuteMs = 60000;   // the unit of AdminLockoutMinutes
  int32_t TalkTimeoutSecondMs = 1000;     // the unit of TalkTimeout
  int32_t MonitorSliceMs = 100;           // directory forwarding period
  int32_t MonitorSlices = 80;
  int32_t MonitorRetrySliceMs = 3000;     // directory retry wait
  int32_t MonitorRetrySlices = 5;
  int32_t MonitorConnectTimeoutMs = 3000;
  int32_t MonitorSummaryMs = 600000;      // one line per this long while the directory stays away
  int32_t PurgeSliceMs = 2000;            // restriction purge period
  int32_t PurgeSlices = 30;
  int32_t ConnectStepMs = 125;            // client connect wait step
  int32_t AdmissionDeadlineMs = 30000;    // to the first join or an admin login
  int32_t MaxPendingPerAddress = 256;     // connections without a whole first message, per address
  int32_t MaxPendingTotal = 0;            // the same over all addresses; 0: open-file limit / 4
  int32_t AdmissionGraceMs = 2000;        // a connection beyond a cap may wait this long for a place
  int32_t AdmissionScanMs = 1000;         // admission watchdog period
  int32_t ParrotRecordMs = 60000;         // longest transmission the parrot room keeps
  int32_t LinkHeartbeatMs = 1000;         // a linked server says it is alive this often
  int32_t LinkPeerTimeoutMs = 5000;       // a linked server not heard this long is gone
  int32_t LinkReconnectWaitMs = 500;      // between attempts to reach the bus
};
