#!/usr/bin/env python3
"""Hostile-client figures of the node's web server, on loopback only.

Starts the node binary in a temporary application folder with an explicit
configuration (the bundled conf/app.conf with a free HTTPPort, a free
PubsubServerAddr port and both tracker ports 0) on 127.0.0.1, with its
descriptor limit set to --nofile (1024), then runs one attack per node:

  longpoll   1,100 long polls (POST /api/wsrpc polling the push topic "tip")
             sent at once from 127.0.0.1 and abandoned one second later
  spread     the same from 20 source addresses (127.0.0.2-21): the bound
             in all applies instead of the one per address
  bodies404  5 parallel 60 MB bodies POSTed to a path without a route
  forms      6 parallel 120 MB multipart forms (two 60 MB files each) to
             POST /api/file/chunk/upload
  rpcbodies  12 parallel 15 MB bodies POSTed to /api/wsrpc
  wsflood    4 WebSockets sending RPC calls for 10 s and never reading
  strict     smuggling, Host, absolute-form, rebinding and Origin probes
  shutdown   200 downloads that stop reading, then SIGTERM

While an attack runs, a sampler reads /proc/PID/status and /proc/PID/fd
every 50 ms, and a well-behaved client times GET /api/life every 100 ms on
a fresh connection. Every load loop is bounded in count and time. Prints
one table row per attack (peaks, /api/life latency, outcome).

Usage: bench/web/hostile.py [--binary PATH] [--attacks a,b,...] [--nofile N]
"""

import argparse
import base64
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ALL = ["longpoll", "spread", "bodies404", "forms", "rpcbodies", "wsflood", "strict", "shutdown"]
MB = 1000 * 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    """One node process in a temporary application folder."""

    def __init__(self, binary, nofile):
        self.dir = tempfile.mkdtemp(prefix="velmor-hostile.")
        os.makedirs(os.path.join(self.dir, "conf"))
        os.makedirs(os.path.join(self.dir, "static"))
        os.makedirs(os.path.join(self.dir, "web"))
        os.symlink(os.path.abspath(binary), os.path.join(self.dir, "velmor"))
        with open(os.path.join(self.dir, "web", "index.html"), "w") as f:
            f.write("<html>index</html>")
        with open(os.path.join(self.dir, "static", "big.bin"), "wb") as f:
            f.truncate(256 << 20)  # sparse: read from the page cache
        self.port = free_port()
        conf = open(os.path.join(REPO, "conf", "app.conf")).read()
        for key, value in [("HTTPPort", self.port),
                           ("PubsubServerAddr", "127.0.0.1:%d" % free_port()),
                           ("TrackerServerUDPPort", 0), ("TrackerServerTCPPort", 0)]:
            conf = re.sub(r"(?m)^%s *=.*$" % key, "%s = %s" % (key, value), conf)
        with open(os.path.join(self.dir, "conf", "app.conf"), "w") as f:
            f.write(conf)
        self.stopping = False
        self.log_path = os.path.join(self.dir, "out.log")
        self.log = open(self.log_path, "w")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        env = dict(os.environ, BROWSER="true")
        self.proc = subprocess.Popen(["./velmor", "-appconf", "conf/app.conf"], cwd=self.dir,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                     preexec_fn=limit)
        deadline = time.time() + 30
        while time.time() < deadline and "ready." not in self.read_log():
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if "ready." not in self.read_log():
            self.stop()
            raise RuntimeError("node did not get ready:\n" + self.read_log()[-2000:])

    def read_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self, timeout=10):
        """SIGTERM; answers the seconds to exit (None when killed)."""
        self.stopping = True
        if self.proc.poll() is not None:
            return 0.0
        start = time.time()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
            return time.time() - start
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def cleanup(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Sampler(threading.Thread):
    """Peaks of a process's threads, descriptors and resident memory."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stop_flag = threading.Event()
        self.threads = self.fds = self.rss_kb = 0

    def run(self):
        while not self.stop_flag.is_set():
            try:
                status = open("/proc/%d/status" % self.pid).read()
                self.threads = max(self.threads, int(re.search(r"Threads:\s+(\d+)", status).group(1)))
                self.rss_kb = max(self.rss_kb, int(re.search(r"VmRSS:\s+(\d+)", status).group(1)))
                self.fds = max(self.fds, len(os.listdir("/proc/%d/fd" % self.pid)))
            except (OSError, AttributeError):
                pass
            time.sleep(0.05)


class LifeProbe(threading.Thread):
    """A well-behaved client: GET /api/life every 100 ms, 5 s time-out."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node = node
        self.port = node.port
        self.stop_flag = threading.Event()
        self.latencies = []
        self.failures = 0

    def run(self):
        while not self.stop_flag.is_set():
            start = time.time()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(b"GET /api/life HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Connection: close\r\n\r\n" % self.port)
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                if not data.startswith(b"HTTP/1.1 200"):
                    raise OSError("status " + data[:12].decode(errors="replace"))
                self.latencies.append((time.time() - start) * 1000)
            except OSError:
                # A node told to stop is not expected to answer.
                if not self.node.stopping:
                    self.failures += 1
            time.sleep(0.1)


def raise_own_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def connect(port, source="127.0.0.1", timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def status_of(data):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else 0


def read_answer(s, wait):
    """What arrives within `wait` seconds (until the peer closes)."""
    s.settimeout(wait)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def poll_request(port, n):
    body = b's3"tip"a1{s36"00000000-0000-4000-8000-%012d"}z' % n
    body = b"C" + body
    return (b"POST /api/wsrpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
            % (port, len(body)) + body)


# ---- attacks: each answers an outcome text -----------------------------

def attack_longpoll(node, sources):
    socks = []
    for i in range(1100):
        try:
            s = connect(node.port, sources[i % len(sources)])
            s.sendall(poll_request(node.port, i))
            socks.append(s)
        except OSError:
            pass
    time.sleep(1.0)
    refused = waiting = 0
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            refused += 1 if status_of(data) == 503 else 0
        except BlockingIOError:
            waiting += 1
        except OSError:
            pass
    for s in socks:
        s.close()
    abandoned = time.time()
    # How long until the node's descriptors are back near the start.
    fds = lambda: len(os.listdir("/proc/%d/fd" % node.proc.pid))
    freed = None
    while time.time() - abandoned < 10:
        if fds() < 200:
            freed = time.time() - abandoned
            break
        time.sleep(0.05)
    time.sleep(2)
    return "sent %d, 503 %d, waiting %d; fds<200 %s after abandoning" % (
        len(socks), refused, waiting, "%.2fs" % freed if freed is not None else "never (10s)")


def post_bodies(node, path, count, size, content_type=None, make_body=None):
    results = [None] * count

    def one(i):
        try:
            s = connect(node.port, timeout=60)
            head = b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\nConnection: close\r\n" % (
                path.encode(), node.port, size)
            if content_type:
                head += b"Content-Type: " + content_type + b"\r\n"
            s.sendall(head + b"\r\n")
            start = time.time()
            sent = 0
            piece = b"x" * (1 << 20)
            answered = b""
            s.setblocking(False)
            while sent < size and time.time() - start < 60:
                # Stop sending once an answer has come.
                try:
                    answered = s.recv(65536)
                    if answered:
                        break
                except BlockingIOError:
                    pass
                chunk = make_body(sent, min(len(piece), size - sent)) if make_body else piece[: size - sent]
                try:
                    n = s.send(chunk)
                    sent += n
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    break
            s.setblocking(True)
            answer = answered + read_answer(s, 60)
            results[i] = (status_of(answer), sent)
            s.close()
        except OSError as e:
            results[i] = (0, str(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


def summarize(results):
    by_status = {}
    for status, sent in results:
        by_status.setdefault(status, []).append(sent if isinstance(sent, int) else 0)
    return "; ".join("%s x%d (body sent %.0f MB avg)" % (st, len(v), statistics.mean(v) / MB)
                     for st, v in sorted(by_status.items()))


def attack_bodies404(node):
    return summarize(post_bodies(node, "/api/nothing", 5, 60 * MB))


def attack_rpcbodies(node):
    return summarize(post_bodies(node, "/api/wsrpc", 12, 15 * MB))


def attack_forms(node):
    boundary = b"hostileboundary"
    part = 60 * MB

    def head(name):
        return (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + name +
                b"\"; filename=\"" + name + b".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n")

    first, second = head(b"file"), b"\r\n" + head(b"more")
    tail = b"\r\n--" + boundary + b"--\r\n"
    size = len(first) + part + len(second) + part + len(tail)
    segments = [(first, None), (None, part), (second, None), (None, part), (tail, None)]

    def make_body(offset, n):
        out = b""
        pos = 0
        for fixed, filler in segments:
            length = len(fixed) if fixed is not None else filler
            if offset < pos + length and len(out) < n:
                start = max(0, offset - pos)
                take = min(length - start, n - len(out))
                out += fixed[start:start + take] if fixed is not None else b"z" * take
                offset += take
            pos += length
        return out

    return summarize(post_bodies(node, "/api/file/chunk/upload", 6, size,
                                 b"multipart/form-data; boundary=" + boundary, make_body))


def ws_frame(payload):
    mask = os.urandom(4)
    header = bytes([0x82])
    n = len(payload)
    if n < 126:
        header += bytes([0x80 | n])
    elif n < 65536:
        header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def attack_wsflood(node):
    # Each message is a batch of 2,000 calls: about 42 KB in, 14 KB of
    # replies out, which the client never reads.
    batch = b"".join(b'Cs14"IsOfficialPeer"' for _ in range(2000)) + b"z"
    frames = b"".join(ws_frame(i.to_bytes(4, "big") + batch) for i in range(16))
    outcomes = []

    def one():
        s = connect(node.port)
        key = base64.b64encode(os.urandom(16))
        origin = b"http://127.0.0.1:%d" % node.port
        s.sendall(b"GET /api/wsrpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                  b"Origin: %s\r\n\r\n" % (node.port, key, origin))
        head = s.recv(4096)
        if status_of(head) != 101:
            outcomes.append("no upgrade (%d)" % status_of(head))
            return
        # A small receive window, so the node's queue is what grows.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(15)
        start = time.time()
        sent = 0
        try:
            while time.time() - start < 10:
                s.sendall(frames)
                sent += 16 * 2000
        except (ConnectionResetError, BrokenPipeError):
            outcomes.append("cut off after %.1fs" % (time.time() - start))
            return
        except OSError as e:
            outcomes.append("send stalled after %.1fs (%s)" % (time.time() - start, e))
            return
        finally:
            s.close()
        outcomes.append("open after 10s (%d calls sent)" % sent)

    threads = [threading.Thread(target=one) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return "; ".join(outcomes)


def attack_strict(node):
    p = node.port
    own = b"127.0.0.1:%d" % p
    probes = [
        ("TE xchunked smuggles no 2nd request",
         b"POST /api/wsrpc HTTP/1.1\r\nHost: " + own + b"\r\nTransfer-Encoding: xchunked\r\n\r\n"
         b"GET /api/life HTTP/1.1\r\nHost: " + own + b"\r\n\r\n", lambda d: status_of(d) == 400 and d.count(b"HTTP/1.1 ") == 1),
        ("TE 'chunked, gzip' refused",
         b"POST /api/wsrpc HTTP/1.1\r\nHost: " + own + b"\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         lambda d: status_of(d) == 400),
        ("HTTP/1.1 without Host refused", b"GET /api/life HTTP/1.1\r\n\r\n", lambda d: status_of(d) == 400),
        ("absolute form routed by path",
         b"GET http://" + own + b"/api/life HTTP/1.1\r\nHost: " + own + b"\r\n\r\n",
         lambda d: status_of(d) == 200 and b"AllReady" in d),
        ("absolute form, foreign host refused",
         b"GET http://other.example/api/life HTTP/1.1\r\nHost: " + own + b"\r\n\r\n",
         lambda d: status_of(d) == 403),
        ("rebinding Host refused",
         b"POST /api/wsrpc HTTP/1.1\r\nHost: evil.example:%d\r\nOrigin: http://evil.example:%d\r\n"
         b"Content-Length: 1\r\n\r\nz" % (p, p), lambda d: status_of(d) == 403 and b"Allow-Origin" not in d),
        ("https Origin to http refused",
         b"POST /api/wsrpc HTTP/1.1\r\nHost: " + own + b"\r\nOrigin: https://" + own +
         b"\r\nContent-Length: 1\r\n\r\nz", lambda d: status_of(d) == 403),
        ("rebinding WebSocket refused",
         b"GET /api/wsrpc HTTP/1.1\r\nHost: evil.example:%d\r\nOrigin: http://evil.example:%d\r\n"
         b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % (p, p), lambda d: status_of(d) == 403),
    ]
    failed = []
    for name, request, ok in probes:
        s = connect(p)
        s.sendall(request)
        data = read_answer(s, 3)
        s.close()
        if not ok(data):
            failed.append("%s (got %d)" % (name, status_of(data)))
    return "all %d probes held" % len(probes) if not failed else "FAILED: " + "; ".join(failed)


def attack_shutdown(node):
    socks = []
    for _ in range(200):
        try:
            s = connect(node.port)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % node.port)
            socks.append(s)
        except OSError:
            pass
    time.sleep(2)
    started = 0
    for s in socks:
        s.setblocking(False)
        try:
            started += 1 if status_of(s.recv(64)) == 200 else 0
        except OSError:
            pass
    took = node.stop(timeout=15)
    log = node.read_log()
    if os.environ.get("SHOW_LOG"):
        print(log[-6000:])
    verdict = "app exit completed" if "app exit completed" in log else (
        "app exit timeout" if "app exit timeout" in log else "no exit line")
    for s in socks:
        s.close()
    return "%d downloads streaming; SIGTERM -> exit in %s: %s" % (
        started, "%.2fs" % took if took is not None else "killed after 15s", verdict)


ATTACKS = {
    "longpoll": lambda n: attack_longpoll(n, ["127.0.0.1"]),
    "spread": lambda n: attack_longpoll(n, ["127.0.0.%d" % i for i in range(2, 22)]),
    "bodies404": attack_bodies404,
    "forms": attack_forms,
    "rpcbodies": attack_rpcbodies,
    "wsflood": attack_wsflood,
    "strict": attack_strict,
    "shutdown": attack_shutdown,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "..", "build-http-rel", "src", "app", "velmor"))
    parser.add_argument("--attacks", default=",".join(ALL))
    parser.add_argument("--nofile", type=int, default=1024)
    args = parser.parse_args()
    raise_own_nofile(8192)
    binary = os.path.abspath(args.binary)
    print("binary %s, node descriptor limit %d" % (binary, args.nofile))
    header = "%-10s %8s %6s %8s %8s %8s %8s %6s  %s" % (
        "attack", "threads", "fds", "RSS MB", "life p50", "life p99", "life max", "fails", "outcome")
    print(header)
    print("-" * len(header))
    for name in args.attacks.split(","):
        node = Node(binary, args.nofile)
        try:
            sampler = Sampler(node.proc.pid)
            probe = LifeProbe(node)
            sampler.start()
            probe.start()
            time.sleep(0.5)
            try:
                outcome = ATTACKS[name](node)
            except Exception as e:  # report and go on with the next attack
                outcome = "attack error: %r" % e
            probe.stop_flag.set()
            sampler.stop_flag.set()
            probe.join(10)
            sampler.join(1)
            lat = sorted(probe.latencies)
            pct = lambda q: "%.1f" % lat[min(len(lat) - 1, int(q * len(lat)))] if lat else "-"
            print("%-10s %8d %6d %8.0f %8s %8s %8s %6d  %s" % (
                name, sampler.threads, sampler.fds, sampler.rss_kb / 1024, pct(0.5), pct(0.99),
                "%.1f" % lat[-1] if lat else "-", probe.failures, outcome), flush=True)
        finally:
            node.cleanup()


if __name__ == "__main__":
    main()
