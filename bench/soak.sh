#!/usr/bin/env bash
# Soak: mixed traffic with tag churn against a real kestrune for a while, then
# idle eviction; resident memory is sampled throughout and must come back
# close to its baseline once every tag has been dropped.
#
# Usage: bench/soak.sh [BUILD_DIR]        (default build/release)
# Settings (environment):
#   SOAK_DURATION  traffic time in seconds (default 600)
#   SOAK_ROUND     seconds per round; each round posts under new tags (default 20)
#   SOAK_IDLE      storage idle_timeout in seconds (default 10)
#   SOAK_TAGS      tag limit per record type (default 16)
#   SOAK_BUFFER    buffer_length per tag (default 20000)
#   SOAK_RATE      posts per second (default 2000)
#   SOAK_SAMPLE    seconds between RSS samples (default 5)
# "Close to baseline": after eviction, RSS at most baseline × 1.25 + 8 MiB.
# Exit status 0 on pass, 1 on fail. Not part of make test: it takes minutes.
set -euo pipefail

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 500); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  return 1
}

build=${1:-build/release}
duration=${SOAK_DURATION:-600}
round=${SOAK_ROUND:-20}
idle=${SOAK_IDLE:-10}
tags=${SOAK_TAGS:-16}
buffer=${SOAK_BUFFER:-20000}
rate=${SOAK_RATE:-2000}
sample=${SOAK_SAMPLE:-5}

port=$(free_port)
work=$(mktemp -d)
cat > "$work/config.json" <<JSON
{"network":{"port":$port},
 "storage":{"client":{"count":$tags,"buffer_length":$buffer,"idle_timeout":$idle},
            "server":{"count":$tags,"buffer_length":$buffer,"idle_timeout":$idle}},
 "backpressure":{"handler_channel_size":1024,"actor_channel_size":64}}
JSON
"$build/kestrune" --config "$work/config.json" > "$work/server.log" 2>&1 &
kpid=$!
trap 'kill $kpid 2>/dev/null || true; wait $kpid 2>/dev/null || true; rm -rf "$work"' EXIT
wait_port "$port"
url=http://127.0.0.1:$port

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$kpid/status"; }
# The anonymous part (heap, stacks, buffers), without the mapped code pages
# that exercising more of the program faults in.
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$kpid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
tag_count() {
  curl -s "$url/api/v1/tags?type=$1" | sed -n 's/.*"count":\([0-9]*\).*/\1/p'
}

sleep 1
baseline=$(rss_kib)
baseline_anon=$(anon_kib)
peak=$baseline
echo "soak: ${duration}s of traffic in ${round}s rounds, idle_timeout ${idle}s, $tags tags," \
     "buffer $buffer, $rate posts/s; baseline RSS $(mib "$baseline") MiB"

# RSS sampler, in the background, into a file of "seconds kib" lines.
(
  start=$SECONDS
  while kill -0 "$kpid" 2>/dev/null; do
    echo "$((SECONDS - start)) $(rss_kib)" >> "$work/rss"
    sleep "$sample"
  done
) &
spid=$!

deadline=$((SECONDS + duration))
n=0
while ((SECONDS < deadline)); do
  left=$((deadline - SECONDS))
  secs=$((left < round ? left : round))
  prefix="soak-r$n"
  # Posts under this round's tags; the previous round's tags are still alive
  # until they have been idle for idle_timeout, so the tag limit is met too.
  "$build/kestrune-loadgen" --url "$url" --tag-prefix "$prefix" --clients 10 --servers 3 \
      --connections 16 --rate "$rate" --duration "${secs}s" --json > "$work/post.json" &
  ppid=$!
  # Queries on the same tags meanwhile, the dump included.
  "$build/kestrune-loadgen" --url "$url" --connections 4 --rate 50 --duration "${secs}s" --json \
      --get "/api/v1/latest?type=client&tag=$prefix-client-000&limit=100" \
      --get "/api/v1/dump?type=client&tag=$prefix-client-001" \
      --get "/api/v1/status?type=server&tag=$prefix-server-000" \
      --get "/api/v1/tags?type=client" > "$work/get.json" &
  gpid=$!
  wait "$ppid" "$gpid"
  for kind in post get; do
    echo "$kind $(grep -o '"status":{[^}]*}' "$work/$kind.json")" \
      "$(grep -o '"errors":[0-9]*,"timeouts":[0-9]*' "$work/$kind.json")" >> "$work/rounds"
  done
  n=$((n + 1))
done
traffic_peak=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$work/rss")
((traffic_peak > peak)) && peak=$traffic_peak
echo "soak: $n rounds done; peak RSS $(mib "$peak") MiB; live tags client $(tag_count client)," \
     "server $(tag_count server)"

# Idle eviction: every tag goes once it has been idle for idle_timeout.
wait_limit=$((SECONDS + idle * 3 + 30))
while ((SECONDS < wait_limit)); do
  if [[ $(tag_count client) == 0 && $(tag_count server) == 0 ]]; then break; fi
  sleep 1
done
sleep "$sample"
after=$(rss_kib)
after_anon=$(anon_kib)
evicted=$(grep -c "Evicted idle actor" "$work/server.log" || true)
kill "$spid" 2>/dev/null || true

# Totals over all rounds: answers by status, connection errors and time-outs.
for kind in post get; do
  grep "^$kind " "$work/rounds" | tr -c '0-9\n' ' ' | awk -v kind="$kind" '
    {ok += $2; busy += $4; other += $5; errors += $6; timeouts += $7}
    END {printf "%s: %d ok, %d 503, %d other, %d errors, %d time-outs\n",
         kind, ok, busy, other, errors, timeouts}'
done
limit=$((baseline * 125 / 100 + 8192))
printf 'RSS baseline %s MiB, peak %s MiB, after eviction %s MiB (limit %s MiB); %s actors evicted\n' \
  "$(mib "$baseline")" "$(mib "$peak")" "$(mib "$after")" "$(mib "$limit")" "$evicted"
printf 'of which anonymous: baseline %s MiB, after eviction %s MiB\n' \
  "$(mib "$baseline_anon")" "$(mib "$after_anon")"
if [[ $(tag_count client) != 0 || $(tag_count server) != 0 ]]; then
  echo "FAIL: tags still live after $((idle * 3 + 30))s without traffic"
  exit 1
fi
if ! kill -0 "$kpid" 2>/dev/null; then
  echo "FAIL: the server is gone"
  exit 1
fi
if ((after > limit)); then
  echo "FAIL: RSS did not return close to its baseline"
  exit 1
fi
echo "PASS"
