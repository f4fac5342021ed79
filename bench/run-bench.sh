#!/usr/bin/env bash
# Runs each scenario against the bare fan-out baseline and against a real
# kivoxd, one fresh server process per run, and prints one table with the
# kivoxd / baseline ratios and whether each goal was met.
#
#   bench/run-bench.sh [BUILD_DIR] [SCENARIO...]
#   scenarios: realtime planebusy bigroom flood joinstorm scale ceiling linked
#   linkidle (default: all), and ipv6 (not in the default): realtime against
#   kivoxd with every client on ::1, alternating with the same run on 127.0.0.1
#   (KIVOX_BENCH_IPV6_RUNS pairs, default 3); its goal compares the two.
#   planebusy is realtime against kivoxd while 50 clients follow its live
#   event stream and /metrics is scraped every second; it alternates with
#   plain realtime runs of kivoxd, and its goal compares the two.
#   linked is three kivoxd linked through one nats-server on loopback, the
#   clients of each room spread over all three; it checks that every packet
#   reaches every member once and compares remote with local latency.
#   linkidle is realtime against a kivoxd linked to a nats-server but
#   sharing none of the benchmark's rooms; it alternates with plain realtime
#   runs of kivoxd, and its goal compares the two.
#   KIVOX_BENCH_SCALE_CLIENTS=N  clients of the scale scenario (default 10000)
#   KIVOX_BENCH_CEILING_CLIENTS=N  clients of the ceiling scenario (default:
#     the open-file limit less 100, the most one load generator can hold)
#   KIVOX_BENCH_REALTIME_RUNS=N  alternating realtime runs, the median pair is
#     shown (default 5)
#   KIVOX_BENCH_SERVERS="kivoxd"  which servers to run (default: baseline kivoxd)
#   KIVOX_BENCH_ARGS="--duration 5"  extra load generator options, for quick looks
#   KIVOX_BENCH_LINKED_RUNS=N  linked runs, the one with the median remote - local
#     latency is shown (default 3)
#   KIVOX_BENCH_UNLINKED=1  linked and linkidle start the nats-server but no
#     Link= settings: a dry run of the harness against servers that cannot link
#   KIVOX_BENCH_NATS=PATH  the nats-server program (default: from PATH or /usr/sbin)
set -u

BUILD=$(cd "${1:-build}" && pwd)
shift || true
SCENARIOS=${*:-realtime planebusy bigroom flood joinstorm scale ceiling linked linkidle}
LOADGEN=$BUILD/kivox_loadgen
BASELINE=$BUILD/kivox_baseline
KIVOXD=$BUILD/kivoxd
SCALE_CLIENTS=${KIVOX_BENCH_SCALE_CLIENTS:-10000}
REALTIME_RUNS=${KIVOX_BENCH_REALTIME_RUNS:-5}
IPV6_RUNS=${KIVOX_BENCH_IPV6_RUNS:-3}
LINKED_RUNS=${KIVOX_BENCH_LINKED_RUNS:-3}
SERVERS=${KIVOX_BENCH_SERVERS:-baseline kivoxd}
UNLINKED=${KIVOX_BENCH_UNLINKED:-}
NATS_SERVER=${KIVOX_BENCH_NATS:-$(command -v nats-server || echo /usr/sbin/nats-server)}
read -r -a EXTRA_ARGS <<<"${KIVOX_BENCH_ARGS:-}"

for program in "$LOADGEN" "$BASELINE" "$KIVOXD" "$(command -v curl)"; do
  [ -x "$program" ] || { echo "run-bench: $program is missing; build first" >&2; exit 1; }
done
case " $SCENARIOS " in
  *" linked "* | *" linkidle "*)
    [ -x "$NATS_SERVER" ] || { echo "run-bench: $NATS_SERVER is missing (Debian package nats-server)" >&2; exit 1; } ;;
esac

# Every process started from here inherits the raised limit.
ulimit -n "$(ulimit -Hn)"
CEILING_CLIENTS=${KIVOX_BENCH_CEILING_CLIENTS:-$(($(ulimit -n) - 100))}

WORK=$(mktemp -d /tmp/kivox-bench.XXXXXX)
RESULTS=$WORK/results.txt
: >"$RESULTS"
SERVER_PIDS=()
NATS_PID=""
PLANE_PIDS=()
RUN_NUMBER=0

stop_plane_load() {
  [ ${#PLANE_PIDS[@]} -gt 0 ] || return 0
  kill -TERM "${PLANE_PIDS[@]}" 2>/dev/null
  wait "${PLANE_PIDS[@]}" 2>/dev/null
  PLANE_PIDS=()
}

stop_process() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 300); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# Stops every server of the run, then the bus they were linked through.
stop_server() {
  local pid
  stop_plane_load
  for pid in "${SERVER_PIDS[@]}"; do stop_process "$pid"; done
  SERVER_PIDS=()
  SERVER_PID=""
  [ -n "$NATS_PID" ] && stop_process "$NATS_PID"
  NATS_PID=""
}
trap 'stop_server; rm -rf "$WORK"' EXIT

# One nats-server on a loopback port it picks itself, named in its ports
# file: NATS_URL is set to it.
start_nats() {
  local dir=$WORK/nats-$RUN_NUMBER
  mkdir -p "$dir"
  "$NATS_SERVER" -a 127.0.0.1 -p -1 --ports_file_dir "$dir" -l "$dir/log" &
  NATS_PID=$!
  for _ in $(seq 100); do
    NATS_URL=$(sed -n 's|.*"\(nats://127\.0\.0\.1:[0-9]*\)".*|\1|p' "$dir"/*.ports 2>/dev/null)
    [ -n "$NATS_URL" ] && return 0
    sleep 0.1
  done
  echo "run-bench: the nats-server did not start" >&2
  return 1
}

start_baseline() {
  local out=$WORK/baseline-$1.out
  "$BASELINE" 0 >"$out" 2>&1 &
  SERVER_PID=$!
  SERVER_PIDS+=("$SERVER_PID")
  for _ in $(seq 100); do
    PORT=$(awk '/^PORT/ {print $2}' "$out")
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "run-bench: the baseline did not start" >&2
  return 1
}

# start_kivoxd SCENARIO [SETTING...]: one more server, in a directory of its
# own, with the optional settings added to its kivoxd.conf.
start_kivoxd() {
  local dir=$WORK/kivoxd-$1-$RUN_NUMBER-${#SERVER_PIDS[@]} closed
  shift
  mkdir -p "$dir"
  PORT=$("$LOADGEN" --free-port)
  # Nothing listens there: the directory registration fails at once and retries.
  closed=$("$LOADGEN" --free-port)
  # The status plane is on, as by default, on a port of its own.
  HTTP_PORT=$("$LOADGEN" --free-port)
  printf '%s\n' "ServerDomain=bench.invalid" "ServerComment=Kivox benchmark" \
    "ServerEmail=bench@bench.invalid" "Port=$PORT" "Password=BenchPass" "MaxUsers=0" \
    "VoxHold=1000" "Http=127.0.0.1:$HTTP_PORT" "$@" >"$dir/kivoxd.conf"
  echo "101" >"$dir/xroomlist.txt"
  (cd "$dir" && KIVOXD_FOREGROUND=1 KIVOXD_PIDFILE="$dir/kivoxd.pid" \
    KIVOXD_DIRECTORY="127.0.0.1:$closed" exec "$KIVOXD" >"$dir/stdout" 2>&1) &
  SERVER_PID=$!
  SERVER_PIDS+=("$SERVER_PID")
  "$LOADGEN" --wait-port "$PORT"
}

# 50 live-event subscribers and a scrape of /metrics every second, as
# separate processes so that they cost the server what real ones would. The
# plane takes at most 4 streams from one address: the subscribers come from
# loopback addresses of their own, as 50 browsers would.
start_plane_load() {
  local dir=$WORK/plane-load i
  mkdir -p "$dir"
  for i in $(seq 50); do
    curl -sN --interface "127.0.1.$((i / 4 + 1))" "http://127.0.0.1:$HTTP_PORT/api/v1/events" \
      >"$dir/events-$i" 2>/dev/null &
    PLANE_PIDS+=($!)
  done
  (while :; do
     curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$HTTP_PORT/metrics" >>"$dir/scrapes"
     sleep 1
   done) &
  PLANE_PIDS+=($!)
}

# One line about the plane's side of a busy run: subscribers still there,
# dropped, scrapes answered, events each subscriber received.
plane_result() {
  local dir=$WORK/plane-load metrics subscribers dropped scrapes events
  metrics=$(curl -s "http://127.0.0.1:$HTTP_PORT/metrics")
  subscribers=$(awk '$1 == "kivox_event_subscribers" {print $2}' <<<"$metrics")
  dropped=$(awk '$1 == "kivox_event_subscribers_dropped_total" {print $2}' <<<"$metrics")
  scrapes=$(grep -c '^200$' "$dir/scrapes")
  events=$(cat "$dir"/events-* | grep -c '^event: ')
  echo "PLANE subscribers=$subscribers dropped=$dropped scrapes_ok=$scrapes events_received=$events"
}

# run_one SCENARIO SERVER [OUT]: one run, its RESULT line appended to OUT.
run_one() {
  local scenario=$1 server=$2 out=${3:-$RESULTS} extra=() preset=$1 settings=()
  RUN_NUMBER=$((RUN_NUMBER + 1))
  [ "$scenario" = scale ] && extra=(--clients "$SCALE_CLIENTS" --rooms $((SCALE_CLIENTS / 10)))
  [ "$scenario" = ceiling ] && extra=(--clients "$CEILING_CLIENTS" --rooms $((CEILING_CLIENTS / 10)))
  if [ "$scenario" = planebusy ] || [ "$scenario" = linkidle ]; then
    [ "$server" = kivoxd ] || return 0
    preset=realtime
  fi
  # Both sides of the ipv6 comparison admit 200 clients at a time: over ::1
  # they share one address, and the server lets 256 from one address wait.
  if [ "$scenario" = ipv4 ] || [ "$scenario" = ipv6 ]; then
    [ "$server" = kivoxd ] || return 0
    preset=realtime
    extra=(--pending 200)
    [ "$scenario" = ipv6 ] && extra+=(--ipv6)
  fi
  if [ "$scenario" = linkidle ]; then
    # The bus is up and the server on it, but no benchmark room is linked:
    # what the link costs a server whose rooms are all local.
    start_nats || return
    [ -n "$UNLINKED" ] || settings=("Link=$NATS_URL" "LinkName=bench-idle" "LinkRooms=NOT-A-BENCH-ROOM")
  fi
  if [ "$server" = baseline ]; then start_baseline "$scenario"; else start_kivoxd "$scenario" "${settings[@]}"; fi || return
  [ "$scenario" = planebusy ] && start_plane_load
  echo "== $scenario against $server (pid $SERVER_PID, port $PORT)" >&2
  "$LOADGEN" --port "$PORT" --pid "$SERVER_PID" --scenario "$preset" --label "$server" \
    "${extra[@]}" "${EXTRA_ARGS[@]}" | sed "s/scenario=$preset /scenario=$scenario /" |
    tee -a "$out" >&2
  [ "$scenario" = planebusy ] && plane_result | tee -a "$out" >&2
  stop_server
  sleep 1
}

# Latency ratios drift with whatever else the machine does, so the realtime
# scenario alternates the servers run by run and keeps the pair whose median
# latency ratio is the median of all pairs.
run_realtime() {
  local runs=$WORK/realtime-runs.txt i ratios median
  : >"$runs"
  for i in $(seq "$REALTIME_RUNS"); do
    for server in $SERVERS; do run_one realtime "$server" "$runs"; done
  done
  ratios=$(awk '/^RESULT/ { for (f = 2; f <= NF; f++) { split($f, p, "="); v[p[1]] = p[2] }
      if (v["server"] == "baseline") b = v["p50_us"]; else if (b > 0) { n++; printf "%d %.4f\n", n, v["p50_us"] / b } }' "$runs")
  [ -n "$ratios" ] || { grep '^RESULT' "$runs" | tail -2 >>"$RESULTS"; return; }
  median=$(echo "$ratios" | sort -k2 -n | awk '{ line[NR] = $1 } END { print line[int((NR + 1) / 2)] }')
  echo "$ratios" | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $2 } END { print "" }' >"$WORK/realtime-ratios.txt"
  echo "realtime median latency ratios of $REALTIME_RUNS alternating runs: $(cat "$WORK/realtime-ratios.txt")" >&2
  grep '^RESULT' "$runs" | awk -v k="$median" '/server=baseline/ { n++ } n == k' | head -2 >>"$RESULTS"
}

# The plane's or an idle link's cost is a few per cent, less than two runs of
# the same server drift apart, so plain and busy runs alternate too and the
# pair whose busy / plain latency ratio is the median of all pairs is kept.
# run_paired SCENARIO: SCENARIO is planebusy or linkidle.
run_paired() {
  local scenario=$1 runs=$WORK/$1-runs.txt i ratios median
  : >"$runs"
  for i in $(seq "$REALTIME_RUNS"); do
    run_one realtime kivoxd "$runs"
    run_one "$scenario" kivoxd "$runs"
  done
  ratios=$(awk '/^RESULT/ { for (f = 2; f <= NF; f++) { split($f, p, "="); v[p[1]] = p[2] }
      if (v["scenario"] == "realtime") b = v["p50_us"]; else if (b > 0) { n++; printf "%d %.4f %d\n", n, v["p50_us"] / b, b } }' "$runs")
  [ -n "$ratios" ] || return
  median=$(echo "$ratios" | sort -k2 -n | awk '{ line[NR] = $1 } END { print line[int((NR + 1) / 2)] }')
  echo "$ratios" | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $2 } END { print "" }' >"$WORK/$scenario-ratios.txt"
  echo "$scenario / plain median latency ratios of $REALTIME_RUNS alternating runs: $(cat "$WORK/$scenario-ratios.txt")" >&2
  echo "$ratios" | awk -v k="$median" '$1 == k { print $3 }' >"$WORK/$scenario-plain.txt"
  awk -v k="$median" -v s="$scenario" '/^RESULT/ && $2 == "scenario=" s { n++ } n == k && ($2 == "scenario=" s || /^PLANE/)' "$runs" |
    head -2 >>"$RESULTS"
}

# The same realtime run over ::1 and over 127.0.0.1, alternating, keeping the
# pair whose ::1 / 127.0.0.1 latency ratio is the median.
run_ipv6() {
  local runs=$WORK/ipv6-runs.txt i ratios median
  : >"$runs"
  for i in $(seq "$IPV6_RUNS"); do
    run_one ipv4 kivoxd "$runs"
    run_one ipv6 kivoxd "$runs"
  done
  ratios=$(awk '/^RESULT/ { for (f = 2; f <= NF; f++) { split($f, p, "="); v[p[1]] = p[2] }
      if (v["scenario"] == "ipv4") b = v["p50_us"]; else if (b > 0) { n++; printf "%d %.4f %d\n", n, v["p50_us"] / b, b } }' "$runs")
  [ -n "$ratios" ] || return
  median=$(echo "$ratios" | sort -k2 -n | awk '{ line[NR] = $1 } END { print line[int((NR + 1) / 2)] }')
  echo "$ratios" | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $2 } END { print "" }' >"$WORK/ipv6-ratios.txt"
  echo "ipv6 / ipv4 median latency ratios of $IPV6_RUNS alternating runs: $(cat "$WORK/ipv6-ratios.txt")" >&2
  echo "$ratios" | awk -v k="$median" '$1 == k { print $3 }' >"$WORK/ipv6-plain.txt"
  awk -v k="$median" '/^RESULT/ && /scenario=ipv6/ { n++ } n == k && /scenario=ipv6/' "$runs" |
    head -1 >>"$RESULTS"
  grep '^RESULT' "$runs" >"$WORK/ipv6-all.txt"
}

# Three servers on one bus, the clients of every room spread over them.
# run_linked_once OUT
run_linked_once() {
  local i ports=() settings=()
  RUN_NUMBER=$((RUN_NUMBER + 1))
  start_nats || return
  for i in 1 2 3; do
    [ -n "$UNLINKED" ] || settings=("Link=$NATS_URL" "LinkName=bench-$i")
    start_kivoxd linked "${settings[@]}" || { stop_server; return 1; }
    ports+=("$PORT")
  done
  echo "== linked against 3 kivoxd (pids ${SERVER_PIDS[*]}, ports ${ports[*]}, bus $NATS_URL${UNLINKED:+, not linked})" >&2
  "$LOADGEN" --port "$(IFS=,; echo "${ports[*]}")" --pid "$(IFS=,; echo "${SERVER_PIDS[*]}")" \
    --scenario linked --label kivoxd "${EXTRA_ARGS[@]}" | tee -a "$1" >&2
  stop_server
  sleep 1
}

# The remote - local latency difference moves with the machine's load from
# run to run, so the run whose difference is the median is kept.
run_linked() {
  local runs=$WORK/linked-runs.txt i extras median
  : >"$runs"
  for i in $(seq "$LINKED_RUNS"); do run_linked_once "$runs"; done
  extras=$(awk '/^RESULT/ { for (f = 2; f <= NF; f++) { split($f, p, "="); v[p[1]] = p[2] }
      n++; printf "%d %.2f\n", n, (v["remote_p50_us"] - v["local_p50_us"]) / 1000 }' "$runs")
  [ -n "$extras" ] || return
  median=$(echo "$extras" | sort -k2 -g | awk '{ line[NR] = $1 } END { print line[int((NR + 1) / 2)] }')
  echo "$extras" | awk '{ printf "%s%+.2f", (NR > 1 ? " " : ""), $2 } END { print "" }' >"$WORK/linked-extras.txt"
  echo "linked remote - local p50 of $LINKED_RUNS runs, ms: $(cat "$WORK/linked-extras.txt")" >&2
  # Every run, not only the one shown, must deliver each packet exactly once.
  awk '/^RESULT/ { for (f = 2; f <= NF; f++) { split($f, p, "="); v[p[1]] = p[2] }
      bad += !(v["unique"] == v["expected"] && v["received"] == v["expected"] && v["duplicates"] == 0 &&
               v["reordered"] == 0 && v["misrouted"] == 0 && v["admitted"] == v["clients"]) }
      END { print bad + 0 }' "$runs" >"$WORK/linked-inexact.txt"
  awk -v k="$median" '/^RESULT/ { n++ } n == k' "$runs" | head -1 >>"$RESULTS"
}

for scenario in $SCENARIOS; do
  if [ "$scenario" = ipv6 ]; then
    run_ipv6
  elif [ "$scenario" = planebusy ] || [ "$scenario" = linkidle ]; then
    run_paired "$scenario"
  elif [ "$scenario" = linked ]; then
    run_linked
  elif [ "$scenario" = realtime ] && [ "$SERVERS" = "baseline kivoxd" ]; then
    run_realtime
  elif [ "$scenario" = ceiling ]; then
    run_one ceiling kivoxd
  else
    for server in $SERVERS; do run_one "$scenario" "$server"; done
  fi
done
REALTIME_RATIOS=$(cat "$WORK/realtime-ratios.txt" 2>/dev/null)
PLANE_RATIOS=$(cat "$WORK/planebusy-ratios.txt" 2>/dev/null)
PLANE_PLAIN=$(cat "$WORK/planebusy-plain.txt" 2>/dev/null)
IPV6_RATIOS=$(cat "$WORK/ipv6-ratios.txt" 2>/dev/null)
IPV6_PLAIN=$(cat "$WORK/ipv6-plain.txt" 2>/dev/null)
if [ -s "$WORK/ipv6-all.txt" ]; then
  echo "Every ipv4 / ipv6 run, in order:"
  awk '{ for (f = 2; f <= NF; f++) { split($f, p, "="); v[p[1]] = p[2] }
    printf "  %s p50 %.3f ms p90 %.3f ms p99 %.3f ms delivered %s/%s\n", v["scenario"], v["p50_us"] / 1000,
      v["p90_us"] / 1000, v["p99_us"] / 1000, v["received"], v["expected"] }' "$WORK/ipv6-all.txt"
  echo
fi

LINK_RATIOS=$(cat "$WORK/linkidle-ratios.txt" 2>/dev/null)
LINK_PLAIN=$(cat "$WORK/linkidle-plain.txt" 2>/dev/null)
LINKED_EXTRAS=$(cat "$WORK/linked-extras.txt" 2>/dev/null)
LINKED_INEXACT=$(cat "$WORK/linked-inexact.txt" 2>/dev/null)

awk -v ratios="$REALTIME_RATIOS" -v runs="$REALTIME_RUNS" -v planeratios="$PLANE_RATIOS" \
  -v planeplain="$PLANE_PLAIN" -v linkratios="$LINK_RATIOS" -v linkplain="$LINK_PLAIN" \
  -v linkedextras="$LINKED_EXTRAS" -v linkedruns="$LINKED_RUNS" -v linkedinexact="${LINKED_INEXACT:-0}" \
  -v unlinked="${UNLINKED:+ (dry run: servers not linked)}" \
  -v v6ratios="$IPV6_RATIOS" -v v4plain="$IPV6_PLAIN" -v v6runs="$IPV6_RUNS" '
function v(key,   i, pair) {
  for (i = 2; i <= NF; i++) { split($i, pair, "="); if (pair[1] == key) return pair[2] }
  return ""
}
function ratio(a, b) { return (b + 0 > 0) ? sprintf("%.2f", a / b) : "-" }
function ms(us) { return sprintf("%.2f", us / 1000) }
# "median xM, spread L-H" of a list of ratios.
function spread(list,   a, n, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return "no runs"
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return sprintf("median x%.3f, spread x%.3f-x%.3f over %d pairs", (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2, a[1], a[n], n)
}
/^PLANE/ { for (f = 2; f <= NF; f++) { split($f, pair, "="); plane[pair[1]] = pair[2] } }
/^RESULT/ {
  s = v("scenario"); k = v("server")
  if (!(s in seen)) { seen[s] = 1; order[++n] = s }
  for (f = 2; f <= NF; f++) { split($f, pair, "="); r[s, k, pair[1]] = pair[2] }
}
END {
  print "| scenario | server | admitted | admit s | sent | delivered / expected | p50 ms | p90 ms | p99 ms | max ms | deliveries/s | dropped | CPU s | peak RSS MiB | threads |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= n; i++) {
    s = order[i]
    for (j = 1; j <= 2; j++) {
      k = (j == 1) ? "baseline" : "kivoxd"
      if (r[s, k, "scenario"] == "") continue
      printf "| %s | %s | %s/%s | %.2f | %s | %s / %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s, k,
        r[s, k, "admitted"], r[s, k, "clients"], r[s, k, "admit_ms"] / 1000, r[s, k, "sent"],
        r[s, k, "received"], r[s, k, "expected"], ms(r[s, k, "p50_us"]), ms(r[s, k, "p90_us"]),
        ms(r[s, k, "p99_us"]), ms(r[s, k, "max_us"]), r[s, k, "deliveries_per_s"], r[s, k, "dropped"],
        r[s, k, "cpu_s"], r[s, k, "hwm_mib"], r[s, k, "threads"]
    }
    if (r[s, "baseline", "scenario"] == "") continue
    printf "| %s | **kivoxd / baseline** | | %s | | | **%s** | %s | %s | %s | **%s** | | %s | %s | |\n", s,
      ratio(r[s, "kivoxd", "admit_ms"], r[s, "baseline", "admit_ms"]),
      ratio(r[s, "kivoxd", "p50_us"], r[s, "baseline", "p50_us"]),
      ratio(r[s, "kivoxd", "p90_us"], r[s, "baseline", "p90_us"]),
      ratio(r[s, "kivoxd", "p99_us"], r[s, "baseline", "p99_us"]),
      ratio(r[s, "kivoxd", "max_us"], r[s, "baseline", "max_us"]),
      ratio(r[s, "kivoxd", "deliveries_per_s"], r[s, "baseline", "deliveries_per_s"]),
      ratio(r[s, "kivoxd", "cpu_s"], r[s, "baseline", "cpu_s"]),
      ratio(r[s, "kivoxd", "hwm_mib"], r[s, "baseline", "hwm_mib"])
  }
  print ""
  print "| scenario | goal | kivoxd | met |"
  print "|---|---|---|---|"
  for (i = 1; i <= n; i++) {
    s = order[i]
    complete = (r[s, "kivoxd", "received"] == r[s, "kivoxd", "expected"] && r[s, "kivoxd", "admitted"] == r[s, "kivoxd", "clients"])
    p50 = (r[s, "baseline", "p50_us"] > 0) ? r[s, "kivoxd", "p50_us"] / r[s, "baseline", "p50_us"] : 999
    if (s == "realtime" && ratios != "") {
      printf "| %s | every delivery arrives; median latency <= 1.25 x baseline (median of %s alternating runs) | %s / %s delivered; median x%.2f (runs: %s) | %s |\n", s, runs,
        r[s, "kivoxd", "received"], r[s, "kivoxd", "expected"], p50, ratios, (complete && p50 <= 1.25) ? "yes" : "NO"
    } else if (s == "planebusy") {
      plain = (planeplain > 0) ? planeplain : r["realtime", "kivoxd", "p50_us"]
      busy = (plain > 0) ? r[s, "kivoxd", "p50_us"] / plain : 999
      printf "| %s | every delivery arrives; median latency <= 1.05 x plain kivoxd (median of %s alternating plain and busy runs) | %s / %s delivered; median x%.2f of plain (runs: %s); %s/50 subscribers kept, %s dropped, %s scrapes answered, %s events received | %s |\n", s, runs,
        r[s, "kivoxd", "received"], r[s, "kivoxd", "expected"], busy, planeratios, plane["subscribers"], plane["dropped"],
        plane["scrapes_ok"], plane["events_received"],
        (complete && busy <= 1.05 && plane["dropped"] == 0 && plane["subscribers"] == 50) ? "yes" : "NO"
    } else if (s == "ipv6") {
      over = (v4plain > 0) ? r[s, "kivoxd", "p50_us"] / v4plain : 999
      printf "| %s | every delivery arrives; median latency over ::1 <= 1.05 x the same run over 127.0.0.1 (median of %s alternating pairs) | %s / %s delivered; median x%.2f of 127.0.0.1 (runs: %s) | %s |\n", s, v6runs,
        r[s, "kivoxd", "received"], r[s, "kivoxd", "expected"], over, v6ratios, (complete && over <= 1.05) ? "yes" : "NO"
    } else if (s == "linkidle") {
      plain = (linkplain > 0) ? linkplain : r["realtime", "kivoxd", "p50_us"]
      idle = (plain > 0) ? r[s, "kivoxd", "p50_us"] / plain : 999
      printf "| %s%s | every delivery arrives; median latency <= 1.05 x kivoxd without a link (alternating runs) | %s / %s delivered; %s (runs: %s); shown pair: plain p50 %s ms, linked p50 %s ms | %s |\n", s, unlinked,
        r[s, "kivoxd", "received"], r[s, "kivoxd", "expected"], spread(linkratios), linkratios, ms(plain),
        ms(r[s, "kivoxd", "p50_us"]), (complete && idle <= 1.05) ? "yes" : "NO"
    } else if (s == "linked") {
      once = (r[s, "kivoxd", "unique"] == r[s, "kivoxd", "expected"] && r[s, "kivoxd", "received"] == r[s, "kivoxd", "expected"] && r[s, "kivoxd", "duplicates"] == 0 && r[s, "kivoxd", "reordered"] == 0 && r[s, "kivoxd", "misrouted"] == 0 && r[s, "kivoxd", "remote_expected"] > 0)
      extra = r[s, "kivoxd", "remote_p50_us"] - r[s, "kivoxd", "local_p50_us"]
      printf "| %s%s | 3 servers on one bus: every packet reaches every member on every server exactly once, in order; remote p50 <= local p50 + 1 ms (the median of %s runs) | %s / %s delivered once (local %s / %s, remote %s / %s), %s duplicates, %s out of order, %s misrouted; %s of %s runs short of exactly once; %s/%s member lists whole; p50 local %s ms, remote %s ms (%+.2f ms; runs, ms: %s) | %s |\n", s, unlinked, linkedruns,
        r[s, "kivoxd", "unique"], r[s, "kivoxd", "expected"], r[s, "kivoxd", "local_received"], r[s, "kivoxd", "local_expected"],
        r[s, "kivoxd", "remote_received"], r[s, "kivoxd", "remote_expected"], r[s, "kivoxd", "duplicates"],
        r[s, "kivoxd", "reordered"], r[s, "kivoxd", "misrouted"], linkedinexact, linkedruns,
        r[s, "kivoxd", "lists_complete"], r[s, "kivoxd", "clients"],
        ms(r[s, "kivoxd", "local_p50_us"]), ms(r[s, "kivoxd", "remote_p50_us"]), extra / 1000, linkedextras,
        (complete && once && linkedinexact == 0 && extra <= 1000) ? "yes" : "NO"
    } else if (s == "realtime" || s == "bigroom") {
      printf "| %s | every delivery arrives; median latency <= 1.25 x baseline | %s / %s delivered; median x%.2f | %s |\n", s,
        r[s, "kivoxd", "received"], r[s, "kivoxd", "expected"], p50, (complete && p50 <= 1.25) ? "yes" : "NO"
    } else if (s == "flood") {
      dps = (r[s, "baseline", "deliveries_per_s"] > 0) ? r[s, "kivoxd", "deliveries_per_s"] / r[s, "baseline", "deliveries_per_s"] : 0
      printf "| %s | deliveries per second >= 0.8 x baseline | x%.2f (%s / %s delivered) | %s |\n", s, dps,
        r[s, "kivoxd", "received"], r[s, "kivoxd", "expected"], (dps >= 0.8) ? "yes" : "NO"
    } else if (s == "joinstorm") {
      printf "| %s | all of an unpaced burst into one room admitted with their member lists | %s/%s in %.2f s, %s refused | %s |\n", s,
        r[s, "kivoxd", "admitted"], r[s, "kivoxd", "clients"], r[s, "kivoxd", "admit_ms"] / 1000, r[s, "kivoxd", "refused"],
        (r[s, "kivoxd", "admitted"] == r[s, "kivoxd", "clients"]) ? "yes" : "NO"
    } else if (s == "scale") {
      # 60 s held, a ping every 3 s: at least 19 answered by every client.
      share = r[s, "kivoxd", "run_cpu_s"] / 60
      printf "| %s | none dropped, every ping answered; CPU over the 60 s hold <= 10 %% of a core; RSS <= 1 GiB | %s/%s admitted, %s dropped, >= %s pings each; %.1f %% of a core (%s s); %s MiB, %s threads | %s |\n", s,
        r[s, "kivoxd", "admitted"], r[s, "kivoxd", "clients"], r[s, "kivoxd", "dropped"], r[s, "kivoxd", "min_pings"],
        share * 100, r[s, "kivoxd", "run_cpu_s"], r[s, "kivoxd", "hwm_mib"], r[s, "kivoxd", "threads"],
        (r[s, "kivoxd", "admitted"] == r[s, "kivoxd", "clients"] && r[s, "kivoxd", "dropped"] == 0 && r[s, "kivoxd", "min_pings"] >= 19 && share <= 0.10 && r[s, "kivoxd", "hwm_mib"] <= 1024) ? "yes" : "NO"
    } else if (s == "ceiling") {
      stop = (r[s, "kivoxd", "admitted"] == r[s, "kivoxd", "clients"]) ? "held all: the load generator'"'"'s open-file limit stops it" : sprintf("%s refused, %s not admitted", r[s, "kivoxd", "refused"], r[s, "kivoxd", "clients"] - r[s, "kivoxd", "admitted"])
      printf "| %s | the most joined clients held 60 s | %s/%s admitted, %s dropped, %.1f %% of a core, %s MiB, %s threads; %s | - |\n", s,
        r[s, "kivoxd", "admitted"], r[s, "kivoxd", "clients"], r[s, "kivoxd", "dropped"], r[s, "kivoxd", "run_cpu_s"] / 60 * 100,
        r[s, "kivoxd", "hwm_mib"], r[s, "kivoxd", "threads"], stop
    }
  }
}' "$RESULTS"
