#!/usr/bin/env bash
# Load check of the JSON face's status stream, run by hand (never in ctest): N subscribers
# hold /soap/api/v1/stream open on one gateway while alerts are posted through the JSON face
# at R a second for S seconds; every subscriber must get every change exactly once, and the
# added latency (from the post's start to the event's arrival at a subscriber) is measured.
# Each subscriber holds one of the listener's worker threads (docs/json-api.md), so N is at
# most 250 here (KDH_THREADS 256, a few workers left for the posts). The last line reads
#   stream: subscribers N changes C delivered D of D missing 0 repeated 0 p50-ms X p99-ms Y
# Usage: bench/stream_load.sh [N [R [S]]]   (defaults 200 subscribers, 100 changes a second,
#        10 seconds; ORVANE_BUILD_DIR: build folder; KSH_STREAM_POLL_MS is passed on, 100 by
#        default here)
set -euo pipefail
export LC_ALL=C
name=stream_load.sh
source "$(dirname "$0")/common.sh"
subscribers="${1:-200}"
rate="${2:-100}"
seconds="${3:-10}"
for v in "$subscribers" "$rate" "$seconds"; do
  case "$v" in '' | *[!0-9]*) die "arguments are whole numbers: subscribers, changes a second, seconds" ;; esac
done
[ "$subscribers" -ge 1 ] && [ "$subscribers" -le 250 ] || die "1 to 250 subscribers"
install_peers bench-scale
need_tools "$build/orvane-server" curl sqlite3 /usr/bin/python3

make_instance
start_server KDH_THREADS=256 KSH_MAX_STREAMS="$((subscribers + 1))" \
  KSH_STREAM_POLL_MS="${KSH_STREAM_POLL_MS:-100}" KSH_MAX_ACTIVE=0
/usr/bin/python3 - "$server_port" "$subscribers" "$rate" "$seconds" <<'PY'
import json, socket, sys, threading, time, urllib.request

port, subscribers, rate, seconds = (int(a) for a in sys.argv[1:5])
base = "http://127.0.0.1:%d/soap/api/v1" % port
changes = rate * seconds
sent = {}             # item -> time the post was answered
got = [dict() for _ in range(subscribers)]   # per subscriber: item -> arrival time
repeated = [0] * subscribers
ready = threading.Barrier(subscribers + 1)

def subscribe(i):
    s = socket.create_connection(("127.0.0.1", port))
    # HTTP/1.0: the body is not chunked, it ends when the connection closes.
    s.sendall(b"GET /soap/api/v1/stream?situation=Bench_Stream HTTP/1.0\r\nHost: x\r\n\r\n")
    buf = b""
    while b"retry:" not in buf:
        buf += s.recv(65536)
    ready.wait()
    s.settimeout(5 + seconds * 2)
    while len(got[i]) < changes:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        now = time.monotonic()
        buf += data
        while b"\n\n" in buf:
            event, buf = buf.split(b"\n\n", 1)
            for line in event.split(b"\n"):
                if line.startswith(b"data: "):
                    item = json.loads(line[6:])["item"]
                    if item in got[i]:
                        repeated[i] += 1
                    else:
                        got[i][item] = now
    s.close()

threads = [threading.Thread(target=subscribe, args=(i,), daemon=True) for i in range(subscribers)]
for t in threads:
    t.start()
ready.wait()
start = time.monotonic()
for n in range(changes):
    due = start + n / rate
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    item = "c%d" % n
    body = json.dumps({"source": "web01.lnx", "item": item}).encode()
    request = urllib.request.Request(base + "/situations/Bench_Stream/alert", data=body,
                                     headers={"Content-Type": "application/json"})
    sent[item] = time.monotonic()  # the latency counts the post's own time too
    with urllib.request.urlopen(request, timeout=30) as reply:
        reply.read()
for t in threads:
    t.join(timeout=seconds * 2 + 30)
delivered = sum(len(g) for g in got)
missing = subscribers * changes - delivered
latencies = sorted(g[item] - sent[item] for g in got for item in g if item in sent)
def pct(p):
    return latencies[min(len(latencies) - 1, int(len(latencies) * p))] * 1000 if latencies else float("nan")
post_rate = changes / (max(sent.values()) - start) if sent else 0
print("posted %d changes at %.1f a second" % (changes, post_rate), file=sys.stderr)
print("stream: subscribers %d changes %d delivered %d of %d missing %d repeated %d p50-ms %.1f p99-ms %.1f"
      % (subscribers, changes, delivered, subscribers * changes, missing, sum(repeated), pct(0.5), pct(0.99)))
PY
