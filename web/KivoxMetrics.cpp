/*
 * Builds the Prometheus text exposition from the live counters and a snapshot of the plane's
 * figures. Collect always emits kivox_serving. The server status gauges and the link families
 * appear only while a status is present. The counters, refusal reasons, admin, parrot, history and
 * event-stream figures follow. MetricsText wraps the two inputs in a TKivoxMetrics, collects once,
 * and serializes with prometheus-cpp's TextSerializer. Every family is rebuilt on each call, and
 * atomic counters are read through TKivoxCounters::Read.
 */
#include "web/KivoxMetrics.h"

#include <map>

#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// One family with one unlabelled sample. A Counter type fills the counter field, and every other
// type fills the gauge field.
MetricFamily Family(const std::string& name, const std::string& help, MetricType type,
                    double value) {
  ClientMetric metric;
  if (type == MetricType::Counter)
    metric.counter.value = value;
  else
    metric.gauge.value = value;
  return {name, help, type, {metric}};
}

MetricFamily Counter(const std::string& name, const std::string& help,
                     const std::atomic<uint64_t>& value) {
  // The 64-bit count becomes a double, so counts above 2^53 lose their lowest digits.
  return Family(name, help, MetricType::Counter, static_cast<double>(TKivoxCounters::Read(value)));
}

MetricFamily Gauge(const std::string& name, const std::string& help, double value) {
  return Family(name, help, MetricType::Gauge, value);
}

// One sample per map entry, each with the single label given. They come out in the map's key
// order, so the series are sorted by label value.
MetricFamily Labelled(const std::string& name, const std::string& help, MetricType type,
                      const std::string& label, const std::map<std::string, double>& values) {
  MetricFamily family{name, help, type, {}};
  for (const auto& [value, number] : values) {
    ClientMetric metric;
    metric.label.push_back({label, value});
    if (type == MetricType::Counter)
      metric.counter.value = number;
    else
      metric.gauge.value = number;
    family.metric.push_back(metric);
  }
  return family;
}

// "busy floor" -> "busy_floor": label values in the exposition's own style,
// whatever words the link counts under.
std::string LabelValue(const std::string& words) {
  std::string value;
  for (const char c : words) {
    // Only ASCII letters are lowered and only letters and digits kept. Every other byte becomes
    // '_', so "Name In-Use" gives "name_in_use", and each byte of a multi-byte character becomes
    // its own '_'.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool plain = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    value += plain ? lower : '_';
  }
  return value;
}

// The link's figures. Its state is a set of 0/1 series, one per state, so
// that an alert can name the state it waits for. The drop reasons the link
// is known to count start at 0, so that rate() sees the first drop.
void AddLinkFamilies(const TKivoxLinkStatus& link, std::vector<MetricFamily>& families) {
  families.push_back(Gauge("kivox_link_up", "1 while linked to the bus under this server's name",
                           link.Up ? 1 : 0));
  // The four known states start at 0, so each series exists even when it is not current.
  std::map<std::string, double> states = {
      {"off", 0}, {"connecting", 0}, {"up", 0}, {"name_in_use", 0}};
  // A state text outside the four adds a fifth series at 1, beside four zeros.
  states[LabelValue(link.State)] = 1;
  families.push_back(Labelled("kivox_link_state", "The link's state: 1 for the current one",
                              MetricType::Gauge, "state", states));
  families.push_back(Gauge("kivox_link_servers", "Linked servers heard from",
                           static_cast<double>(link.Peers.size())));
  families.push_back(Family("kivox_link_packets_published_total",
                            "Packets this server published on the bus", MetricType::Counter,
                            static_cast<double>(link.PacketsPublished)));
  families.push_back(Family("kivox_link_packets_received_total",
                            "Packets received from linked servers", MetricType::Counter,
                            static_cast<double>(link.PacketsReceived)));
  // The known reasons start at 0. Reasons that map to the same label value are summed, so "busy
  // floor" and "Busy-Floor" both add to busy_floor.
  std::map<std::string, double> dropped = {{"malformed", 0}, {"busy_floor", 0}, {"queue_full", 0}};
  for (const auto& [reason, count] : link.Dropped)
    dropped[LabelValue(reason)] += static_cast<double>(count);
  families.push_back(Labelled("kivox_link_packets_dropped_total",
                              "Packets and bus messages dropped by the link, by reason",
                              MetricType::Counter, "reason", dropped));
  families.push_back(Family("kivox_link_reconnects_total", "Times the link reached the bus again",
                            MetricType::Counter, static_cast<double>(link.Reconnects)));
}

}  // namespace

std::vector<MetricFamily> TKivoxMetrics::Collect() const {
  const TKivoxCounters& c = counters_;
  std::vector<MetricFamily> families;
  // kivox_serving is derived from whether a status snapshot is present. While it is 0, the status
  // gauges and link families are left out rather than sent as zeros.
  const bool serving = figures_.Status.has_value();
  families.push_back(Gauge("kivox_serving", "1 while the voice server serves, 0 while it is rebuilt",
                           serving ? 1 : 0));
  if (serving) {
    const TKivoxServerStatus& s = *figures_.Status;
    families.push_back(Gauge("kivox_clients_connected", "Clients with a call sign on the server",
                             static_cast<double>(s.UsersNow)));
    families.push_back(Gauge("kivox_connections", "Open voice-port connections",
                             static_cast<double>(s.Connections)));
    families.push_back(Gauge("kivox_rooms", "Rooms, static ones included",
                             static_cast<double>(s.Rooms.size())));
    families.push_back(Gauge("kivox_administrators", "Administrators logged in",
                             static_cast<double>(s.Administrators)));
    families.push_back(Gauge("kivox_directory_registered", "1 while registered with the directory",
                             s.DirectoryRegistered ? 1 : 0));
    AddLinkFamilies(s.Link, families);
  }
  families.push_back(Counter("kivox_joins_total", "Room joins, moves included", c.Joins));
  families.push_back(Counter("kivox_leaves_total", "Room leaves, moves included", c.Leaves));
  families.push_back(Counter("kivox_transmissions_total", "Transmissions started", c.Transmissions));
  families.push_back(
      Counter("kivox_audio_packets_relayed_total", "Audio packets taken from talkers and relayed",
              c.AudioPackets));
  families.push_back(Counter("kivox_audio_bytes_relayed_total",
                             "Bytes of the audio packets taken from talkers and relayed",
                             c.AudioBytes));
  // Built by hand because each reason is its own atomic, not a map. The samples come out in the
  // order of the table below.
  MetricFamily refused{"kivox_connections_refused_total",
                       "Connections refused or dropped, by reason", MetricType::Counter, {}};
  // Each row pairs a reason label with the counter read for it. A new reason needs only a new row.
  const std::pair<const char*, const std::atomic<uint64_t>*> reasons[] = {
      {"user_limit", &c.RefusedUserLimit},
      {"callsign_in_use", &c.RefusedCallsignInUse},
      {"barred", &c.RefusedBarred},
      {"admission_deadline", &c.DroppedAdmissionDeadline},
      {"admission_cap", &c.RefusedAdmissionCap},
      {"send_limit", &c.DroppedSendLimit},
      {"callsign_rule", &c.RefusedCallsignRule},
  };
  // Every reason always gets a sample, even at zero, so rate() sees the first refusal.
  for (const auto& [reason, counter] : reasons) {
    ClientMetric metric;
    metric.label.push_back({"reason", reason});
    metric.counter.value = static_cast<double>(TKivoxCounters::Read(*counter));
    refused.metric.push_back(metric);
  }
  families.push_back(std::move(refused));
  families.push_back(Counter("kivox_admin_login_failures_total",
                             "Administrator logins with a wrong password", c.AdminLoginFailures));
  families.push_back(Counter("kivox_admin_lockouts_total",
                             "Lock-outs started for guessing the admin password",
                             c.AdminLockouts));
  families.push_back(Counter("kivox_admin_logins_refused_locked_out_total",
                             "Admin logins refused unread during a lock-out",
                             c.AdminRefusedLockedOut));
  families.push_back(Counter("kivox_admin_logins_refused_rate_total",
                             "Admin logins refused unread over PasswordChecksPerSecond",
                             c.AdminRefusedRateBound));
  families.push_back(Counter("kivox_talk_timeouts_total",
                             "Members released from the floor by TalkTimeout", c.TalkTimeouts));
  families.push_back(Counter("kivox_parrot_playbacks_total",
                             "Echo-test recordings played back in the parrot room",
                             c.ParrotPlaybacks));
  families.push_back(Counter("kivox_parrot_refusals_total",
                             "Parrot-room talkers not recorded: every recording place taken",
                             c.ParrotRefusals));
  // A gauge from the snapshot, while the history counts below are plain numbers and not atomics.
  families.push_back(Gauge("kivox_history_up", "1 while kivox.db can be written, 0 when the history is off",
                           figures_.HistoryUp ? 1 : 0));
  families.push_back(Family("kivox_history_rows_written_total", "Rows written to kivox.db",
                            MetricType::Counter,
                            static_cast<double>(figures_.HistoryRowsWritten)));
  families.push_back(Family("kivox_history_events_dropped_total",
                            "Events the history writer could not keep up with",
                            MetricType::Counter,
                            static_cast<double>(figures_.HistoryEventsDropped)));
  families.push_back(Family("kivox_history_write_failures_total",
                            "Transactions on kivox.db that failed; their records are tried again",
                            MetricType::Counter,
                            static_cast<double>(figures_.HistoryWriteFailures)));
  MetricFamily audit{"kivox_history_audit_dropped_total",
                     "Audit records the history could not keep, by stream", MetricType::Counter, {}};
  // Two fixed streams, both always emitted, in this order.
  const std::pair<const char*, uint64_t> streams[] = {
      {"admin_actions", figures_.HistoryAuditDropped},
      {"failed_logins", figures_.HistoryFailedLoginsDropped},
  };
  for (const auto& [stream, dropped] : streams) {
    ClientMetric metric;
    metric.label.push_back({"stream", stream});
    metric.counter.value = static_cast<double>(dropped);
    audit.metric.push_back(metric);
  }
  families.push_back(std::move(audit));
  // The subscriber count and its drops come from the snapshot, taken when the figures were
  // gathered.
  families.push_back(Gauge("kivox_event_subscribers", "Live event stream subscribers",
                           static_cast<double>(figures_.EventSubscribers)));
  families.push_back(Family("kivox_event_subscribers_dropped_total",
                            "Live event subscribers dropped for falling behind",
                            MetricType::Counter, static_cast<double>(figures_.SubscribersDropped)));
  return families;
}

std::string MetricsText(const TKivoxCounters& counters, TKivoxPlaneFigures figures) {
  // The figures are moved into the metrics object, while the counters are read live during
  // Collect.
  const TKivoxMetrics metrics(counters, std::move(figures));
  return prometheus::TextSerializer().Serialize(metrics.Collect());
}
