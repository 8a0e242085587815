#!/usr/bin/env python3
"""Three Kestrune shards behind a hashing nginx, scraped by Prometheus, as in
docs/SCALING.md.

Probes post through nginx from several loopback addresses, a few tags each.
Checked: every shard is up in Prometheus; every tag is on exactly one shard
(its tags API and Prometheus agree, and its sequence never restarts); the
counters in Prometheus are those of each tag's newest report; /metrics takes
the reader's credential only; the live exposition passes `promtool check
metrics`; a tag evicted by its idle time-out leaves /metrics at once and goes
stale in Prometheus; a terminated shard answers /-/ready with 503 while it
drains a request in flight, finishes that request and exits 0, after which
nginx sends its senders to another shard.

Usage: shards_test.py KESTRUNE PROMETHEUS PROMTOOL NGINX
"""
import base64
import datetime
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SENDER_SECRET = "probe-test-secret"
READER_SECRET = "reader-test-secret"
IDLE_TIMEOUT = 3  # storage.client.idle_timeout, seconds
REQUEST_TIMEOUT = 5  # network.request_timeout_secs: bounds the drain below
SOURCES = [f"127.0.0.{n}" for n in range(2, 26)]  # 24 probe hosts
TAGS_PER_SOURCE = 2
METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# Prometheus series and the report field each must equal.
COUNTERS = [
    ("pingrove_client_packets_sent_total", "sent"),
    ("pingrove_client_packets_received_total", "received"),
    ("pingrove_client_packets_lost_total", "lost"),
]


class Failure(Exception):
    pass


def log(message):
    print(message, flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def held(placement, shard):
    return sum(1 for holder in placement.values() if holder is shard)


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def request(port, method, path, body=None, headers=None, source=None):
    """One request on a connection of its own: (status, headers, text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, res.headers, res.read().decode()
    finally:
        conn.close()


def report(tag, sequence, counters):
    """A client report: the sender's clock advances a second per report."""
    when = datetime.datetime(2026, 12, 13, 10, 0, tzinfo=datetime.timezone.utc)
    when += datetime.timedelta(seconds=sequence)
    return json.dumps({
        "tag": tag, "timestamp": when.strftime("%Y-%m-%dT%H:%M:%SZ"), "event": "stats",
        "uptime_ms": 5000 + 1000 * sequence, "rtt_avg_ns": 250000, "rtt_min_ns": 180000,
        "rtt_max_ns": 900000, "reordered": 0, "duplicated": 0, "too_low": 0, "too_high": 0,
        "send_error": 0, "recv_error": 0, "icmp_port_unreachable": 0,
        "icmp_host_unreachable": 0, "icmp_network_unreachable": 0, **counters})


def final_counters(index):
    """What tag number `index` reports from its second report on."""
    sent = 1000 + 37 * index
    lost = index % 4
    return {"sent": sent, "received": sent - lost, "lost": lost}


FIRST_COUNTERS = {"sent": 10, "received": 10, "lost": 0}
COLLECT_HEADERS = {"Content-Type": "application/json", **basic("pingrove", SENDER_SECRET)}


class Reporter(threading.Thread):
    """Posts every active tag once a second through nginx, each source address
    on its own keep-alive connection. Each answer must be 202 with the tag's
    next sequence number: a tag that changed shard would start again at 0."""

    def __init__(self, nginx_port, tags_by_source):
        super().__init__(daemon=True)
        self.nginx_port = nginx_port
        self.tags_by_source = tags_by_source
        self.lock = threading.Lock()
        self.active = {tag for tags in tags_by_source.values() for tag in tags}
        self.posted = {tag: 0 for tag in self.active}
        self.answered = {}  # tag: time.monotonic() of its newest report's answer
        self.rounds = 0
        self.error = None
        self.stopping = threading.Event()

    def run(self):
        conns = {source: http.client.HTTPConnection("127.0.0.1", self.nginx_port, timeout=10,
                                                    source_address=(source, 0))
                 for source in self.tags_by_source}
        try:
            while not self.stopping.is_set():
                started = time.monotonic()
                for source, tags in self.tags_by_source.items():
                    for tag in tags:
                        with self.lock:
                            if tag in self.active:
                                self.post(conns[source], tag)
                self.rounds += 1
                self.stopping.wait(max(0.0, 1.0 - (time.monotonic() - started)))
        except Exception as e:  # reported by the main thread
            self.error = f"reporter: {e}"
        finally:
            for conn in conns.values():
                conn.close()

    def post(self, conn, tag):
        sequence = self.posted[tag]
        counters = FIRST_COUNTERS if sequence == 0 else TAG_COUNTERS[tag]
        conn.request("POST", "/api/v1/collect", body=report(tag, sequence, counters),
                     headers=COLLECT_HEADERS)
        res = conn.getresponse()
        text = res.read().decode()
        expected = json.dumps({"sequence": sequence, "status": "ok"}, separators=(",", ":"))
        if res.status != 202 or text != expected:
            raise Failure(f"{tag} report {sequence}: {res.status} {text!r}, expected 202 {expected}")
        self.posted[tag] = sequence + 1
        self.answered[tag] = time.monotonic()

    def quiet(self, tag):
        with self.lock:
            self.active.discard(tag)

    def stop(self):
        self.stopping.set()
        self.join(timeout=15)


TAGS_BY_SOURCE = {source: [f"probe-{source.rsplit('.', 1)[1]}-{k}" for k in range(TAGS_PER_SOURCE)]
                  for source in SOURCES}
ALL_TAGS = sorted(tag for tags in TAGS_BY_SOURCE.values() for tag in tags)
TAG_COUNTERS = {tag: final_counters(i) for i, tag in enumerate(ALL_TAGS)}


class Harness:
    def __init__(self, root, kestrune, prometheus, promtool, nginx):
        self.root = root
        self.kestrune, self.prometheus, self.promtool, self.nginx = kestrune, prometheus, promtool, nginx
        self.procs = []  # (name, Popen)
        self.logs = []  # (name, path), shown when a check fails
        self.reporter = None

    # -- processes --------------------------------------------------------

    def start(self, name, argv, cwd):
        log_path = os.path.join(cwd, f"{name}.log")
        with open(log_path, "wb") as out:
            proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append((name, proc))
        self.logs.append((name, log_path))
        return proc

    def stop_all(self):
        if self.reporter:
            self.reporter.stop()
        for _, proc in reversed(self.procs):
            if proc.poll() is not None:
                continue  # exited and reaped: its group id is no longer ours
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def print_logs(self):
        for name, path in self.logs:
            if not os.path.exists(path):
                continue
            with open(path, errors="replace") as f:
                tail = f.readlines()[-15:]
            log(f"--- last lines of {name} ({path})\n" + "".join(tail))

    # -- polling -------------------------------------------------------------

    def until(self, what, observe, expected, timeout=20.0, interval=0.2):
        """Polls observe() until it returns `expected`."""
        deadline = time.monotonic() + timeout
        while True:
            if self.reporter and self.reporter.error:
                raise Failure(self.reporter.error)
            seen = observe()
            if seen == expected:
                return
            if time.monotonic() > deadline:
                raise Failure(f"{what}: after {timeout:.0f} s still\n  {seen!r}\nexpected\n  {expected!r}")
            time.sleep(interval)

    def wait_listening(self, name, port, proc):
        def listening():
            check(proc.poll() is None, f"{name} exited with {proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        self.until(f"{name} listening on port {port}", listening, True, timeout=30, interval=0.05)

    # -- the set-up ------------------------------------------------------------

    def start_shards(self):
        ports = free_ports(6)
        self.shards = []
        for i, name in enumerate(["shard-a", "shard-b", "shard-c"]):
            shard = {"name": name, "api": ports[2 * i], "ops": ports[2 * i + 1],
                     "dir": os.path.join(self.root, name)}
            shard["instance"] = f"127.0.0.1:{shard['ops']}"
            os.mkdir(shard["dir"])
            config = {
                "network": {"listen_address": "127.0.0.1", "port": shard["api"],
                            "request_timeout_secs": REQUEST_TIMEOUT},
                "auth": {"pingrove_secret": SENDER_SECRET, "caudrel_secret": READER_SECRET},
                "storage": {"client": {"count": 64, "idle_timeout": IDLE_TIMEOUT}},
                "ops": {"enabled": True, "listen_address": "127.0.0.1", "port": shard["ops"],
                        "stale_after_secs": 300},
            }
            config_path = os.path.join(shard["dir"], "kestrune.json")
            with open(config_path, "w") as f:
                json.dump(config, f)
            shard["proc"] = self.start(name, [self.kestrune, "--config", config_path], shard["dir"])
            self.shards.append(shard)
        for shard in self.shards:
            self.wait_listening(shard["name"], shard["api"], shard["proc"])
            self.until(f"{shard['name']} /-/ready", lambda: self.ops_get(shard, "/-/ready")[::2],
                       (200, "Ready\n"), timeout=10, interval=0.05)

    def start_nginx(self):
        directory = os.path.join(self.root, "nginx")
        os.mkdir(directory)
        self.nginx_port = free_ports(1)[0]
        servers = "\n".join(f"        server 127.0.0.1:{s['api']} max_fails=0;" for s in self.shards)
        temp_paths = "\n".join(f"    {kind}_temp_path {directory}/{kind}_temp;"
                               for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        conf = f"""daemon off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log notice;
events {{ worker_connections 256; }}
http {{
    access_log off;
{temp_paths}
    upstream kestrune_collect {{
        hash $remote_addr consistent;
{servers}
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{self.nginx_port};
        location = /api/v1/collect {{
            proxy_pass http://kestrune_collect;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_next_upstream error timeout;
            proxy_connect_timeout 2s;
        }}
    }}
}}
"""
        conf_path = os.path.join(directory, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        error_log = os.path.join(directory, "error.log")
        proc = self.start("nginx", [self.nginx, "-p", directory, "-c", conf_path, "-e", error_log],
                          directory)
        self.logs.append(("nginx error_log", error_log))
        self.wait_listening("nginx", self.nginx_port, proc)

    def start_prometheus(self):
        directory = os.path.join(self.root, "prometheus")
        os.mkdir(directory)
        port = free_ports(1)[0]
        self.prometheus_url = f"http://127.0.0.1:{port}"
        secret_path = os.path.join(directory, "caudrel-secret")
        with open(secret_path, "w") as f:
            f.write(READER_SECRET)
        targets = ", ".join(f"'{s['instance']}'" for s in self.shards)
        conf = f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kestrune
    basic_auth:
      username: caudrel
      password_file: {secret_path}
    static_configs:
      - targets: [{targets}]
"""
        conf_path = os.path.join(directory, "prometheus.yml")
        with open(conf_path, "w") as f:
            f.write(conf)
        proc = self.start("prometheus", [
            self.prometheus, f"--config.file={conf_path}",
            f"--storage.tsdb.path={os.path.join(directory, 'data')}",
            f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"], directory)
        self.wait_listening("prometheus", port, proc)

    # -- clients -------------------------------------------------------------

    def ops_get(self, shard, path, headers=None):
        return request(shard["ops"], "GET", path, headers=headers)

    def metrics_text(self, shard):
        status, _, text = self.ops_get(shard, "/metrics", basic("caudrel", READER_SECRET))
        check(status == 200, f"{shard['name']} /metrics: {status}")
        return text

    def shard_tags(self, shard):
        status, _, text = request(shard["api"], "GET", "/api/v1/tags?type=client",
                                  headers=basic("caudrel", READER_SECRET))
        check(status == 200, f"{shard['name']} tags: {status} {text}")
        answer = json.loads(text)
        check(answer["type"] == "client" and answer["count"] == len(answer["tags"]),
              f"{shard['name']} tags: {text}")
        return answer["tags"]

    def query(self, expr):
        """Prometheus's instant answer: a list of {metric: {labels}, value: [t, "v"]}."""
        out = subprocess.run([self.promtool, "query", "instant", "-o", "json",
                              self.prometheus_url, expr], capture_output=True, text=True, timeout=30)
        check(out.returncode == 0, f"promtool query {expr!r}: {out.stderr.strip()}")
        return json.loads(out.stdout)

    def series(self, expr, *labels):
        """Sorted (label values..., value) of every series `expr` answers."""
        return sorted((*(s["metric"].get(label) for label in labels), s["value"][1])
                      for s in self.query(expr))

    # -- the checks --------------------------------------------------------

    def check_up(self):
        expected = sorted((s["instance"], "1") for s in self.shards)
        self.until("up of every shard", lambda: self.series('up{job="kestrune"}', "instance"),
                   expected)
        log("ok: Prometheus scrapes all three shards (up == 1)")

    def check_placement(self):
        """Each tag on one shard, all tags of a source address on the same one.
        Returns {tag: shard}."""
        placement = {}
        for shard in self.shards:
            for tag in self.shard_tags(shard):
                check(tag not in placement,
                      f"{tag} is on {placement.get(tag, {}).get('name')} and {shard['name']}")
                placement[tag] = shard
        check(sorted(placement) == ALL_TAGS,
              f"tags held {sorted(placement)} differ from tags posted {ALL_TAGS}")
        for source, tags in TAGS_BY_SOURCE.items():
            holders = {placement[tag]["name"] for tag in tags}
            check(len(holders) == 1, f"tags from {source} split over {sorted(holders)}")
        split = {s["name"]: held(placement, s) for s in self.shards}
        check(sum(1 for n in split.values() if n) >= 2, f"the hash put every tag on one shard: {split}")
        log(f"ok: every tag on exactly one shard, by source address: {split}")
        return placement

    def check_prometheus_view(self, placement):
        self.until("tags on one shard each in Prometheus",
                   lambda: self.series("count by (tag) (pingrove_client_packets_sent_total)", "tag"),
                   [(tag, "1") for tag in ALL_TAGS])
        for metric, field in COUNTERS:
            expected = sorted((tag, placement[tag]["instance"], str(TAG_COUNTERS[tag][field]))
                              for tag in ALL_TAGS)
            self.until(f"{metric} of the newest reports", lambda: self.series(metric, "tag", "instance"),
                       expected)
        per_shard = sorted((s["instance"], str(held(placement, s))) for s in self.shards)
        self.until("kestrune_tags per shard",
                   lambda: self.series('kestrune_tags{kind="client"}', "instance"), per_shard)
        log("ok: Prometheus sees each tag once, on its shard, with its newest counters")

    def check_metrics_auth(self, shard):
        cases = [
            ("no credentials", {}, 401),
            ("wrong password", basic("caudrel", "not-the-secret"), 401),
            ("the sender's credential", basic("pingrove", SENDER_SECRET), 401),
            ("the reader's credential", basic("caudrel", READER_SECRET), 200),
        ]
        for what, headers, expected in cases:
            status, res_headers, _ = self.ops_get(shard, "/metrics", headers)
            check(status == expected, f"/metrics with {what}: {status}, expected {expected}")
            if status == 401:
                check(res_headers.get("www-authenticate") == 'Basic realm="kestrune"',
                      f"/metrics with {what}: www-authenticate {res_headers.get('www-authenticate')!r}")
            else:
                check(res_headers.get("content-type") == METRICS_CONTENT_TYPE,
                      f"/metrics content-type {res_headers.get('content-type')!r}")
        refused = sum(1 for _, _, status in cases if status == 401)
        line = ('kestrune_http_requests_total{listener="ops",handler="/metrics",'
                f'method="GET",code="401"}} {refused}')
        check(line in self.metrics_text(shard).splitlines(), f"/metrics does not count the refusals: {line}")
        log("ok: /metrics answers the reader's credential only, and counts the refusals")

    def check_exposition(self, shard):
        out = subprocess.run([self.promtool, "check", "metrics"], input=self.metrics_text(shard),
                             capture_output=True, text=True, timeout=30)
        check(out.returncode == 0, f"promtool check metrics: {out.stdout}{out.stderr}")
        log("ok: promtool check metrics passes on a live exposition")

    def check_eviction(self, placement):
        quiet, sibling = TAGS_BY_SOURCE[SOURCES[0]]
        shard = placement[quiet]
        self.reporter.quiet(quiet)
        self.until(f"{quiet} gone from {shard['name']} /metrics",
                   lambda: f'tag="{quiet}"' in self.metrics_text(shard), False,
                   timeout=IDLE_TIMEOUT + 3, interval=0.1)
        # Not before the idle time-out, and at once after it (stale_after_secs is 300).
        silent = time.monotonic() - self.reporter.answered[quiet]
        check(silent > IDLE_TIMEOUT - 0.5, f"{quiet} left /metrics after only {silent:.1f} s")
        log(f"ok: {quiet} left {shard['name']}'s /metrics {silent:.1f} s after its last report")
        check(quiet not in self.shard_tags(shard), f"{quiet} gone from /metrics but still held")
        check(f'tag="{sibling}"' in self.metrics_text(shard), f"{sibling} left /metrics with {quiet}")
        self.until(f"{quiet} stale in Prometheus", lambda: self.query(f'{{tag="{quiet}"}}'), [],
                   timeout=5)
        check(self.query(f'pingrove_client_packets_sent_total{{tag="{sibling}"}}'),
              f"{sibling} went stale in Prometheus with {quiet}")
        log(f"ok: {quiet}'s series went stale in Prometheus; {sibling} stayed")

    def check_drain(self, placement):
        self.reporter.stop()
        check(self.reporter.error is None, str(self.reporter.error))
        source = SOURCES[-1]
        shard = placement[TAGS_BY_SOURCE[source][0]]
        body = report("probe-in-flight", 0, FIRST_COUNTERS).encode()
        # The head, then half the body once the handler has asked for it: the
        # request is in flight when the signal comes.
        conn = socket.create_connection(("127.0.0.1", shard["api"]), timeout=10)
        try:
            head = "".join(f"{k}: {v}\r\n" for k, v in COLLECT_HEADERS.items())
            conn.sendall((f"POST /api/v1/collect HTTP/1.1\r\nHost: kestrune\r\n{head}"
                          f"Expect: 100-continue\r\nContent-Length: {len(body)}\r\n\r\n").encode())
            interim = conn.recv(4096)
            check(interim.startswith(b"HTTP/1.1 100 "), f"expected 100 Continue, got {interim!r}")
            conn.sendall(body[:len(body) // 2])
            shard["proc"].send_signal(signal.SIGTERM)
            self.until(f"{shard['name']} /-/ready after SIGTERM",
                       lambda: self.ops_get(shard, "/-/ready")[::2], (503, "Not ready\n"),
                       timeout=2, interval=0.01)
            for _ in range(5):
                time.sleep(0.05)
                ready = self.ops_get(shard, "/-/ready")[::2]
                check(ready == (503, "Not ready\n"), f"/-/ready while draining: {ready}")
            check(shard["proc"].poll() is None, f"{shard['name']} exited with a request in flight")
            log(f"ok: {shard['name']} answers /-/ready 503 while it drains")
            conn.sendall(body[len(body) // 2:])
            answer = b""
            while chunk := conn.recv(4096):  # the shard closes after its answer
                answer += chunk
        finally:
            conn.close()
        check(answer.startswith(b"HTTP/1.1 202 ") and answer.endswith(b'{"sequence":0,"status":"ok"}'),
              f"the request in flight was answered {answer!r}")
        code = shard["proc"].wait(timeout=REQUEST_TIMEOUT + 10)
        check(code == 0, f"{shard['name']} exited with {code} after SIGTERM")
        log(f"ok: {shard['name']} finished the request in flight and exited 0")

        # Its senders now reach another shard through nginx, starting again at 0.
        moved = TAGS_BY_SOURCE[source][0]
        status, _, text = request(self.nginx_port, "POST", "/api/v1/collect",
                                  body=report(moved, 0, FIRST_COUNTERS),
                                  headers=COLLECT_HEADERS, source=source)
        check((status, text) == (202, '{"sequence":0,"status":"ok"}'),
              f"{moved} after its shard stopped: {status} {text}")
        holders = [s["name"] for s in self.shards if s is not shard and moved in self.shard_tags(s)]
        check(len(holders) == 1, f"{moved} after its shard stopped is on {holders}")
        log(f"ok: nginx moved {moved} to {holders[0]}")

    def run(self):
        self.start_shards()
        self.start_nginx()
        self.start_prometheus()
        log(f"started: {', '.join(s['name'] for s in self.shards)}, nginx, Prometheus")
        self.reporter = Reporter(self.nginx_port, TAGS_BY_SOURCE)
        self.reporter.start()
        self.until("two report rounds", lambda: self.reporter.rounds >= 2, True, timeout=20, interval=0.05)
        log(f"posted {len(ALL_TAGS)} tags from {len(SOURCES)} source addresses")
        self.check_up()
        placement = self.check_placement()
        self.check_prometheus_view(placement)
        busiest = max(self.shards, key=lambda s: held(placement, s))
        self.check_metrics_auth(busiest)
        self.check_exposition(busiest)
        self.check_eviction(placement)
        self.check_drain(placement)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    # A test runner's SIGTERM still stops everything started (finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: terminated"))
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="kestrune-shards-") as root:
        harness = Harness(root, *map(os.path.abspath, sys.argv[1:]))
        try:
            harness.run()
        except Exception as e:
            log(f"FAIL: {e}" if isinstance(e, Failure) else f"FAIL: {traceback.format_exc()}")
            harness.print_logs()
            return 1
        finally:
            harness.stop_all()
    log(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
