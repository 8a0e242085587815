#!/usr/bin/env python3
"""End-to-end figures of the real binary on loopback, each measured in the same
run beside a baseline on this machine, printed as one table.

Usage: bench/e2e.py BUILD_DIR [--seconds N] [--rounds N] [--quick] [--only FIGURE]

Needs nginx, curl, taskset and the project's load generator
(scripts/install-deps.sh --bench, then the bench build). Both servers of a pair
get the same number of worker threads: one per core, except for one collect
figure taken with a single worker each (KESTRUNE_WORKERS=1, nginx
worker_processes 1).

The collect target is judged by the pinned rows: each server of the pair runs
on the same first half of the CPUs (taskset), with one worker per CPU there,
and the load generator on the other half, so that neither steals from the
other. In the unpinned rows the load generator competes with the server for
the same cores; they are printed for information.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

WORKERS = os.cpu_count() or 1
# The pinned rows: the servers on the first half of the CPUs this script may
# use, the load generator on the rest (none on a single CPU).
_CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS = _CPUS[:max(1, len(_CPUS) // 2)] if len(_CPUS) > 1 else []
LOADGEN_CPUS = _CPUS[len(SERVER_CPUS):] if SERVER_CPUS else []
CLIENT_RECORD_BYTES = 176  # the 22 eight-byte fields of a client record
DUMP_RECORDS = 691_200     # a full default-capacity client buffer
COLLECT_ANSWER = '{"sequence":0,"status":"ok"}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.002)
    raise RuntimeError(f"nothing listens on port {port}")


def pinned(command, cpus):
    """`command` run on `cpus` only (all of them when empty)."""
    if not cpus:
        return command
    return ["taskset", "-c", ",".join(map(str, cpus)), *command]


def cpu_list(cpus):
    return "CPU " + ",".join(map(str, cpus))


def rss_kib(pids):
    total = 0
    for pid in pids:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total


class Server:
    """A server process on `self.port`, started by `self.command()`, stopped
    with SIGTERM; its scratch directory `self.dir` goes with it."""

    env = None  # the environment of the process; None: ours
    cpus = ()   # the CPUs it runs on; empty: any

    def __enter__(self):
        self.proc = subprocess.Popen(pinned(self.command(), self.cpus), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.env)
        wait_port(self.port)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class Kestrune(Server):
    """The collector on a free port with `config` merged into its file, with
    `workers` worker threads (None: one per CPU it may use), on `cpus`."""

    def __init__(self, build, config=None, workers=None, cpus=()):
        self.port = free_port()
        self.cpus = cpus
        if workers is not None:
            self.env = {**os.environ, "KESTRUNE_WORKERS": str(workers)}
        merged = {"network": {"port": self.port}}
        for section, keys in (config or {}).items():
            merged.setdefault(section, {}).update(keys)
        self.dir = tempfile.mkdtemp(prefix="kestrune-bench-")
        self.config = Path(self.dir, "kestrune.json")
        self.config.write_text(json.dumps(merged))
        self.binary = str(Path(build, "kestrune"))
        self.url = f"http://127.0.0.1:{self.port}"

    def command(self):
        return [self.binary, "--config", str(self.config)]

    def rss_kib(self):
        return rss_kib([self.proc.pid])


class Nginx(Server):
    """nginx with `workers` worker processes (one per core unless given), on
    `cpus`; `locations` goes inside its server block."""

    def __init__(self, locations, workers=WORKERS, cpus=()):
        self.port = free_port()
        self.cpus = cpus
        self.dir = tempfile.mkdtemp(prefix="kestrune-nginx-")
        temp_paths = "\n".join(f"  {kind}_temp_path {self.dir}/{kind};"
                               for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        Path(self.dir, "nginx.conf").write_text(f"""
worker_processes {workers};
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
{temp_paths}
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{self.port};
    {locations}
  }}
}}
""")
        self.url = f"http://127.0.0.1:{self.port}"

    def command(self):
        return ["nginx", "-c", f"{self.dir}/nginx.conf", "-p", self.dir]

    def rss_kib(self):
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        return rss_kib([self.proc.pid, *map(int, children)])


class Bench:
    def __init__(self, build, seconds, rounds):
        self.build = build
        self.seconds = seconds
        self.rounds = rounds
        self.loadgen_binary = str(Path(build, "kestrune-loadgen"))
        self.rows = []

    def loadgen(self, url, *args, cpus=()):
        out = subprocess.run(pinned([self.loadgen_binary, "--url", url, "--json",
                                     *map(str, args)], cpus),
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])

    def loadgen_background(self, url, *args):
        return subprocess.Popen([self.loadgen_binary, "--url", url, "--json", *map(str, args)],
                                stdout=subprocess.PIPE, text=True)

    def row(self, figure, kestrune, baseline, ratio, target, met, unit_format="{:.0f}"):
        self.rows.append((figure, unit_format.format(kestrune),
                          baseline if isinstance(baseline, str) else unit_format.format(baseline),
                          "" if ratio is None else f"{ratio:.2f}", target,
                          "" if met is None else ("ok" if met else "MISSED")))
        print("  " + " | ".join(self.rows[-1]), flush=True)

    def print_table(self):
        headers = ("figure", "kestrune", "baseline", "ratio", "target", "")
        widths = [max(len(r[i]) for r in (*self.rows, headers)) for i in range(len(headers))]
        line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(r, widths)))
        print(line(headers))
        print(line(tuple("-" * w for w in widths)))
        for r in self.rows:
            print(line(r))

    # Throughput of both servers in alternating rounds, each on a fresh
    # process: the baseline, then Kestrune, right after each other. Returns
    # the medians and the median of the rounds' ratios (the machine's load
    # drifts between rounds far more than within one pair).
    # With `server_cpus`, both servers run there and the load generator on
    # `loadgen_cpus`.
    def paired_throughput(self, label, baseline_locations, args, workers=WORKERS,
                          server_cpus=(), loadgen_cpus=()):
        ours, theirs, ratios = [], [], []
        for _ in range(self.rounds):
            with Nginx(baseline_locations, workers, server_cpus) as n:
                theirs.append(self.loadgen(n.url, *args, cpus=loadgen_cpus)["throughput"])
            with Kestrune(self.build, workers=workers, cpus=server_cpus) as k:
                result = self.loadgen(k.url, *args, cpus=loadgen_cpus)
                ours.append(result["throughput"])
                if result["status"]["503"] or result["status"]["other"] or result["errors"]:
                    print(f"  note: {label} answers {result['statuses']}, "
                          f"errors {result['errors']}")
            ratios.append(ours[-1] / theirs[-1])
        if self.rounds > 1:
            print(f"  {label}: ratios by round " + ", ".join(
                f"{r:.2f} ({o:.0f} / {t:.0f})" for r, o, t in zip(ratios, ours, theirs)))
        return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)

    # GET /health against nginx returning the same body.
    def health(self):
        args = ("--get", "/health", "--connections", 32, "--threads", WORKERS,
                "--duration", f"{self.seconds}s")
        with Kestrune(self.build) as k:
            body = subprocess.run(["curl", "-s", f"{k.url}/health"], check=True,
                                  capture_output=True, text=True).stdout
        location = f"location = /health {{ default_type application/json; return 200 '{body}'; }}"
        ours, theirs, ratio = self.paired_throughput("health", location, args)
        self.row("GET /health, req/s (c=32)", ours, theirs, ratio, "", None)

    # Collect throughput against nginx answering the same POSTs with a fixed
    # 202 body, at both ends of the connection range the target is set for:
    # first pinned (the servers on SERVER_CPUS with one worker per CPU there,
    # the load generator on LOADGEN_CPUS), which the target is judged by; then
    # unpinned, both servers with one worker per core and then both with a
    # single worker, for information. Then GET /api/v1/latest latency idle and
    # under half the highest unpinned ingest.
    def collect_and_latest(self):
        location = ("location = /api/v1/collect { default_type application/json; "
                    f"return 202 '{COLLECT_ANSWER}'; }}")

        def collect_args(connections, threads):
            return ("--clients", 25, "--servers", 0, "--connections", connections,
                    "--threads", threads, "--duration", f"{self.seconds}s")

        if SERVER_CPUS:
            workers = len(SERVER_CPUS)
            for connections in (32, 64):
                rps, theirs, ratio = self.paired_throughput(
                    f"collect c={connections} pinned", location,
                    collect_args(connections, len(LOADGEN_CPUS)), workers, SERVER_CPUS,
                    LOADGEN_CPUS)
                self.row(f"POST /collect, req/s (c={connections}, 25 tags, pinned: {workers} "
                         f"worker{'s' if workers > 1 else ''} on {cpu_list(SERVER_CPUS)}, "
                         f"load on {cpu_list(LOADGEN_CPUS)})", rps, theirs, ratio, ">= 0.60",
                         ratio >= 0.6)
        best = 0
        for connections, workers in ((32, WORKERS), (64, WORKERS), (64, 1)):
            collect = collect_args(connections, WORKERS)
            rps, theirs, ratio = self.paired_throughput(
                f"collect c={connections} w={workers}", location, collect, workers)
            self.row(f"POST /collect, req/s (c={connections}, 25 tags, {workers} worker"
                     f"{'s' if workers > 1 else ''}, unpinned)", rps, theirs, ratio, "", None)
            best = max(best, rps)
        with Kestrune(self.build) as k:
            self.loadgen(k.url, *collect)  # the tags exist and hold records
            query = ("--get", "/api/v1/latest?type=client&tag=probe-client-000&limit=1",
                     "--connections", 4, "--rate", 400, "--duration", f"{self.seconds}s",
                     "--warmup", "1s")
            idle = self.loadgen(k.url, *query)["latency_ms"]
            ingest = self.loadgen_background(
                k.url, "--clients", 25, "--servers", 0, "--connections", 32,
                "--rate", f"{best / 2:.0f}", "--duration", f"{self.seconds + 3}s")
            time.sleep(1.5)
            loaded = self.loadgen(k.url, *query)["latency_ms"]
            achieved = json.loads(ingest.communicate()[0].strip().splitlines()[-1])["throughput"]
        for p in ("p50", "p99"):
            self.row(f"GET /latest {p} ms, ingest {achieved:.0f}/s vs idle", loaded[p], idle[p],
                     loaded[p] / idle[p], "", None, "{:.3f}")

    # A full default-capacity client buffer dumped, against nginx sending a
    # static file of the same bytes.
    def dump(self):
        scratch = tempfile.mkdtemp(prefix="kestrune-dump-")
        os.chmod(scratch, 0o755)  # nginx's workers read it as an unprivileged user
        try:
            copy = Path(scratch, "dump.json")
            with Kestrune(self.build) as k:
                self.loadgen(k.url, "--clients", 1, "--servers", 0, "--restart-every", 0,
                             "--per-sender", DUMP_RECORDS, "--connections", 16,
                             "--threads", WORKERS)
                path = "/api/v1/dump?type=client&tag=probe-client-000"
                subprocess.run(["curl", "-sf", "-o", str(copy), k.url + path], check=True)
                os.chmod(copy, 0o644)
                ours = self.best_transfer(k.url + path)
            with Nginx(f"location = /dump.json {{ default_type application/json; "
                       f"alias {copy}; }}") as n:
                theirs = self.best_transfer(n.url + "/dump.json")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        size_mb = ours[1] / 1e6
        self.row(f"dump {DUMP_RECORDS} records ({size_mb:.0f} MB), s", ours[0], theirs[0], None, "",
                 None, "{:.3f}")
        ours_mbs, theirs_mbs = size_mb / ours[0], size_mb / theirs[0]
        self.row("dump throughput, MB/s", ours_mbs, theirs_mbs, ours_mbs / theirs_mbs, ">= 0.25",
                 ours_mbs / theirs_mbs >= 0.25)

    @staticmethod
    def best_transfer(url, runs=3):
        best = None
        for _ in range(runs):
            out = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-w",
                                  "%{time_total} %{size_download}", url],
                                 check=True, capture_output=True, text=True).stdout.split()
            seconds, size = float(out[0]), int(out[1])
            if best is None or seconds < best[0]:
                best = (seconds, size)
        return best

    # Idle resident memory beside an idle nginx; bytes per record after filling
    # 25 client tags with `per_tag` records each.
    def memory(self, per_tag):
        with Nginx("location / { return 404; }") as n:
            time.sleep(0.5)
            nginx_kib = n.rss_kib()
        with Kestrune(self.build) as k:
            time.sleep(0.5)
            idle_kib = k.rss_kib()
            self.row("idle resident memory, MiB", idle_kib / 1024, nginx_kib / 1024,
                     idle_kib / nginx_kib, "<= 10 MiB", idle_kib <= 10 * 1024, "{:.1f}")
            filled = self.loadgen(k.url, "--clients", 25, "--servers", 0, "--restart-every", 0,
                                  "--per-sender", per_tag, "--connections", 32,
                                  "--threads", WORKERS)
            stored = filled["status"]["202"]
            per_record = (k.rss_kib() - idle_kib) * 1024 / stored
        self.row(f"bytes per client record ({stored} stored)", per_record, CLIENT_RECORD_BYTES,
                 per_record / CLIENT_RECORD_BYTES, "<= 180", per_record <= 180)

    # Process start to the "Starting server on" line (and to accepting
    # connections), beside nginx from start to accepting connections.
    def startup(self, runs=10):
        to_line, to_accept, nginx_accept = [], [], []
        for _ in range(runs):
            k = Kestrune(self.build)
            start = time.monotonic()
            proc = subprocess.Popen([k.binary, "--config", str(k.config)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            for raw in proc.stdout:
                if b"Starting server on" in raw:
                    to_line.append(time.monotonic() - start)
                    break
            wait_port(k.port)
            to_accept.append(time.monotonic() - start)
            threading.Thread(target=proc.stdout.read, daemon=True).start()
            proc.terminate()
            proc.wait(timeout=30)
            shutil.rmtree(k.dir, ignore_errors=True)

            n = Nginx("location / { return 404; }")
            start = time.monotonic()
            with n:
                nginx_accept.append(time.monotonic() - start)
        line_ms = statistics.median(to_line) * 1000
        accept_ms = statistics.median(to_accept) * 1000
        nginx_ms = statistics.median(nginx_accept) * 1000
        self.row("start-up to \"Starting server on\", ms", line_ms, "", None, "<= 50",
                 line_ms <= 50, "{:.1f}")
        self.row("start-up to accepting, ms", accept_ms, nginx_ms, accept_ms / nginx_ms, "", None,
                 "{:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build/bench")
    parser.add_argument("--seconds", type=int, default=10, help="length of each timed run")
    parser.add_argument("--rounds", type=int, default=3,
                        help="alternating rounds of the throughput figures (median reported)")
    parser.add_argument("--quick", action="store_true",
                        help="short runs, one round, 10 000 records per tag for the memory figure")
    parser.add_argument("--only", action="append",
                        choices=("health", "collect", "dump", "memory", "startup"),
                        help="run only these figures (repeatable)")
    options = parser.parse_args()
    for tool in ("nginx", "curl", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-deps.sh --bench")
    bench = Bench(options.build, 3 if options.quick else options.seconds,
                  1 if options.quick else max(1, options.rounds))
    steps = {
        "health": bench.health,
        "collect": bench.collect_and_latest,
        "dump": bench.dump,
        "memory": lambda: bench.memory(10_000 if options.quick else 100_000),
        "startup": bench.startup,
    }
    for name, step in steps.items():
        if options.only and name not in options.only:
            continue
        print(f"-- {name}", flush=True)
        step()
    print()
    print(f"end to end on {WORKERS} cores ({os.uname().machine}); "
          "ratio = kestrune / baseline")
    bench.print_table()
    return 0


if __name__ == "__main__":
    sys.exit(main())
