#!/usr/bin/env python3
"""The first query after the retrieval service starts over a large index, against warm ones.

Starts the built service over a copy of an index root (the query benchmark's fixtures under
<bench build>/bench/tessel-query-fixtures/N are such roots), waits until /health answers, times
the first /query, then `--warm` more, and prints the first against the warm median. With
--evict the index's files are first dropped from the page cache (posix_fadvise DONTNEED on each
file, nothing else on the machine), as after a reboot; without it they stay cached, as when the
service restarts. The service works on a private copy (made once), so it may write to it.

  bench/tessel_first_query.py --service build/bench/apps/client/tessel-sidecar/tessel-sidecar \\
      --index build/bench-fixtures/1000000 --model build/bench/bench/model-768.onnx \\
      --tokenizer build/bench/bench/tokenizers/bert.json \\
      --runtime deps/onnxruntime/lib/libonnxruntime.so.1 [--evict] [--settle 0] [--rounds 3] [--warm 10]
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=300)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(300)
        self.sock.connect(self.path)


def request(path, method, target, body=None):
    conn = UnixConnection(path)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, target, body=json.dumps(body) if body is not None else None, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def evict(root):
    for folder, _, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def timed_query(sock, text):
    started = time.monotonic()
    status, body = request(sock, "POST", "/query", {"query": text, "top_k": 10})
    elapsed = (time.monotonic() - started) * 1000
    if status != 200 or json.loads(body).get("count", 0) == 0:
        raise SystemExit(f"query '{text}' failed: {status} {body[:200]!r}")
    return elapsed


def service_env(a, sock, root):
    return dict(os.environ, TESSEL_SOCKET=sock, TESSEL_INDEX_PATH=root, TESSEL_MODEL_PATH=a.model,
                TESSEL_TOKENIZER_PATH=a.tokenizer, ORT_DYLIB_PATH=a.runtime)


def start_service(a, sock, root):
    """The service over `root`, answering /health; the start-up time in ms."""
    started = time.monotonic()
    service = subprocess.Popen([a.service], env=service_env(a, sock, root), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    while True:
        if service.poll() is not None:
            raise SystemExit(f"the service over {root} ended with status {service.returncode}")
        if time.monotonic() - started > 300:
            service.kill()
            raise SystemExit("the service did not answer /health within 300 s")
        try:
            if request(sock, "GET", "/health")[0] == 200:
                return service, (time.monotonic() - started) * 1000
        except OSError:
            pass
        time.sleep(0.05)


def give_checkpoint(a, work, root):
    """The benchmark fixtures hold vectors but no projector, which the service will not start
    without: one saved by a service over an empty index is copied in (the vectors are random,
    so any projector serves)."""
    if os.path.exists(os.path.join(root, "projector.safetensors")):
        return
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    sock = os.path.join(a.sockets, "checkpoint.sock")
    service, _ = start_service(a, sock, empty)
    try:
        if request(sock, "POST", "/save")[0] != 200:
            raise SystemExit("the service over an empty index did not save")
    finally:
        service.terminate()
        service.wait()
    for name in ("config.json", "projector.safetensors", "adapter.safetensors"):
        shutil.copy(os.path.join(empty, name), root)
    shutil.rmtree(empty)


def one_round(a, work, root):
    if a.evict:
        evict(root)
    sock = os.path.join(a.sockets, "first-query.sock")
    service, ready = start_service(a, sock, root)
    try:
        time.sleep(a.settle)
        words = ["memory window engine", "quick brown fox", "season team player", "city music film",
                 "vector text people", "house war dog"]
        first = timed_query(sock, words[0])
        warm = [timed_query(sock, words[1 + i % (len(words) - 1)]) for i in range(a.warm)]
        return ready, first, statistics.median(warm)
    finally:
        service.terminate()
        service.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--index", required=True, help="an index root (episodic/ and directives/ inside)")
    ap.add_argument("--model", required=True)
    ap.add_argument("--tokenizer", required=True)
    ap.add_argument("--runtime", required=True, help="the ONNX Runtime library")
    ap.add_argument("--evict", action="store_true", help="drop the index's files from the page cache first")
    ap.add_argument("--settle", type=float, default=0.0,
                    help="seconds between /health answering and the first query (the service's background "
                         "start-up work runs meanwhile, as when the user asks a while after the start)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warm", type=int, default=10)
    a = ap.parse_args()
    for name in ("service", "index", "model", "tokenizer", "runtime"):
        setattr(a, name, os.path.abspath(getattr(a, name)))
    work = tempfile.mkdtemp(prefix="tessel-first-query-", dir=os.path.dirname(a.index))
    # Sockets in a short folder of their own: a socket's path must stay under 104 bytes, which a build
    # folder deep in the tree can pass.
    a.sockets = tempfile.mkdtemp(prefix="tfq-")
    try:
        print(f"load average before: {open('/proc/loadavg').read().strip()}")
        root = os.path.join(work, "index")
        subprocess.run(["cp", "-r", "--reflink=auto", a.index, root], check=True)
        give_checkpoint(a, work, root)
        ratios = []
        for r in range(a.rounds):
            ready, first, warm = one_round(a, work, root)
            ratios.append(first / warm)
            print(f"round {r + 1} ({'files evicted' if a.evict else 'files cached'}): /health after {ready:.0f} ms, "
                  f"first query ({a.settle:g} s later) {first:.1f} ms, warm median {warm:.1f} ms, first/warm {first / warm:.2f}")
        print(f"first/warm over {a.rounds} rounds: min {min(ratios):.2f}, median {statistics.median(ratios):.2f}, "
              f"max {max(ratios):.2f} (goal: within 2); load average after: {open('/proc/loadavg').read().strip()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(a.sockets, ignore_errors=True)


if __name__ == "__main__":
    main()
