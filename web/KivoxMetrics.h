#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>

#include "server/KivoxCounters.h"
#include "server/KivoxStatus.h"

// What /metrics shows beside the server's own totals.
struct TKivoxPlaneFigures {
  std::optional<TKivoxServerStatus> Status;  // none while the server is rebuilt
  bool HistoryUp = false;
  uint64_t HistoryRowsWritten = 0;
  uint64_t HistoryEventsDropped = 0;
  uint64_t HistoryWriteFailures = 0;
  uint64_t HistoryAuditDropped = 0;
  uint64_t HistoryFailedLoginsDropped = 0;
  size_t EventSubscribers = 0;
  uint64_t SubscribersDropped = 0;
};

// The metric families of one scrape, built from a copy: the counters are
// read with relaxed loads, the rest comes from one status snapshot. A
// Collectable of prometheus-cpp's core, so that its text serializer writes
// the exposition; call signs are never labels.
class TKivoxMetrics : public prometheus::Collectable {
 public:
  TKivoxMetrics(const TKivoxCounters& counters, TKivoxPlaneFigures figures)
      : counters_(counters), figures_(std::move(figures)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const TKivoxCounters& counters_;
  const TKivoxPlaneFigures figures_;
};

// Any thread. The Prometheus text exposition of one scrape.
std::string MetricsText(const TKivoxCounters& counters, TKivoxPlaneFigures figures);
