#!/usr/bin/env python3
"""Runs the README's quick-start commands against a real server and compares
every answer with the line the README shows under the command.

Usage: quickstart_test.py KESTRUNE_BINARY README_PATH
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def quickstart_steps(readme):
    text = open(readme, encoding="utf-8").read()
    block = re.search(r"<!-- quickstart:begin -->\n```sh\n(.*?)```\n<!-- quickstart:end -->", text, re.S)
    if not block:
        sys.exit("README has no quick-start block")
    lines = block.group(1).splitlines()
    steps = []
    for i, line in enumerate(lines):
        if line.startswith("curl "):
            expected = lines[i + 1]
            assert expected.startswith("# "), f"no expected answer under: {line}"
            steps.append((line, expected[2:]))
    return steps


def main():
    binary, readme = sys.argv[1], sys.argv[2]
    steps = quickstart_steps(readme)
    port = free_port()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as cfg:
        cfg.write('{"network":{"port":%d}}' % port)
    server = subprocess.Popen([binary, "--config", cfg.name], stdout=subprocess.DEVNULL)
    failures = 0
    try:
        if not wait_for_port(port):
            sys.exit("server did not start")
        for command, expected in steps:
            command = command.replace("127.0.0.1:3000", f"127.0.0.1:{port}")
            got = subprocess.run(["bash", "-c", command], capture_output=True, text=True).stdout
            # The commit id in /health is the build's own.
            if "/health" in command:
                expected = re.sub(r"1\.2\.0-[0-9a-f]{7}", "1.2.0-", expected)
                got = re.sub(r"1\.2\.0-[0-9a-f]{7}", "1.2.0-", got)
            if got != expected:
                failures += 1
                print(f"FAIL: {command}\n  expected: {expected}\n  got:      {got}")
            else:
                print(f"ok: {command[:80]}")
    finally:
        server.terminate()
        server.wait(timeout=20)
        os.unlink(cfg.name)
    print(f"{len(steps) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
