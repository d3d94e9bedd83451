#!/usr/bin/env python3
"""The anchor of the transfer figures: a plain TCP copy of a file over
loopback into a file on disk, with no protocol, hashing or encryption.

    raw_copy.py SRC DST

A sender process writes SRC into the socket with sendfile(2); this process
accepts, reads into a 1 MiB buffer and writes DST (page cache, no fsync,
like the other contestants). Prints one JSON object: bytes, seconds (from
the accept to the end of the stream) and the sender's exit code.
"""
import json
import os
import socket
import subprocess
import sys
import time


def send(port, src):
    with socket.create_connection(("127.0.0.1", port)) as s, open(src, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        offset = 0
        while offset < size:
            sent = os.sendfile(s.fileno(), f.fileno(), offset, size - offset)
            if sent == 0:
                break
            offset += sent


def receive(src, dst):
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(60)
        port = srv.getsockname()[1]
        sender = subprocess.Popen([sys.executable, __file__, "--send", str(port), src])
        conn, _ = srv.accept()
        conn.settimeout(60)
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        total = 0
        with conn, open(dst, "wb") as out:
            start = time.monotonic()
            while True:
                n = conn.recv_into(buf)
                if n == 0:
                    break
                out.write(view[:n])
                total += n
            seconds = time.monotonic() - start
        code = sender.wait(timeout=60)
    print(json.dumps({"bytes": total, "seconds": seconds, "sender_exit": code}))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--send":
        send(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 3:
        receive(sys.argv[1], sys.argv[2])
    else:
        sys.exit("usage: raw_copy.py SRC DST")


if __name__ == "__main__":
    main()
