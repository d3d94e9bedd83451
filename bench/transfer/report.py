#!/usr/bin/env python3
"""Prints the table of the transfer figures from the JSON results of
raw_copy.py, syncthing_pair.py and figures.js (bench/transfer_figures.sh)."""
import argparse
import json
import os


def load(path):
    try:
        with open(path) as f:
            return json.loads(f.read() or "null")
    except (OSError, ValueError) as e:
        return {"error": "no result (%s)" % e}


def load_lines(path):
    rows = {}
    try:
        with open(path) as f:
            for line in f:
                if line.strip():
                    row = json.loads(line)
                    rows[row["shape"]] = row
    except (OSError, ValueError):
        pass
    return rows


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6 if seconds and seconds > 0 else None


def fmt(value, pattern="%.1f"):
    return pattern % value if value is not None else "-"


def ratio(a, b):
    return a / b if a is not None and b else None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=int, required=True)
    p.add_argument("--probe-mib", type=int, required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--syncthing", required=True)
    p.add_argument("--nodes", required=True)
    p.add_argument("--velmor", required=True)
    p.add_argument("--load", default="")
    p.add_argument("--command", action="append", default=[])
    a = p.parse_args()

    raw = load(a.raw) or {}
    st = load(a.syncthing) or {}
    nodes = load_lines(a.nodes)
    raw_mbps = mbps(raw.get("bytes", 0), raw.get("seconds")) if "error" not in raw else None
    st_mbps = mbps(st.get("bytes", 0), st.get("seconds")) if "error" not in st else None

    print()
    print("Transfer figures: %d MiB of random data over loopback, in a network namespace; %d cores"
          % (a.size_mib, os.cpu_count()))
    print("MB = 10^6 bytes. 'transfer' = the receiver's first byte to its last; for the nodes:")
    print("curl on B into /dev/null, from the response head to the end ('whole' adds the request")
    print("to the head: finding the file, opening the connection). Node binary: %s" % a.velmor)
    if a.load:
        print("load average before the run: %s (other work on the machine skews every figure)" % a.load)
    print()
    head = "%-26s %9s %9s %11s %9s  %s" % ("figure", "MB/s", "whole", "/Syncthing", "/raw TCP", "notes")
    print(head)
    print("-" * len(head))
    print("%-26s %9s %9s %11s %9s  %s" % ("raw TCP copy (anchor)", fmt(raw_mbps), "", fmt(ratio(raw_mbps, st_mbps), "%.2f"),
                                         "1.00", raw.get("error", "sendfile -> recv/write into a file")))
    st_note = st.get("error") or "B: ItemStarted -> ItemFinished; whole run %.1f s incl. A's scan" % st.get("wall_seconds", 0)
    print("%-26s %9s %9s %11s %9s  %s" % ("Syncthing " + (st.get("version", "").split(" ")[1] if st.get("version") else ""),
                                         fmt(st_mbps), "", "1.00", fmt(ratio(st_mbps, raw_mbps), "%.2f"), st_note))
    figures = {}
    for shape, row in nodes.items():
        big = row.get("big") or {}
        transfer = whole = None
        if big.get("code") == 200 and big.get("bytes"):
            transfer = mbps(big["bytes"], big["total"] - big["ttfb"])
            whole = mbps(big["bytes"], big["total"])
        figures[shape] = transfer
        cpu = row.get("cpu_seconds") or {}
        notes = []
        if cpu:
            notes.append("CPU s A %.1f B %.1f seed %.1f" % (cpu.get("a", 0), cpu.get("b", 0), cpu.get("seed", 0)))
        lines = row.get("log_lines") or {}
        if lines.get("p2p") or lines.get("relay"):
            notes.append("chunk requests p2p %d relay %d" % (lines.get("p2p", 0), lines.get("relay", 0)))
        if lines.get("timeout"):
            notes.append("%d chunk-wait timeouts (3 s each)" % lines["timeout"])
        if lines.get("dropped"):
            notes.append("%d relayed answers dropped" % lines["dropped"])
        if row.get("stored_on_b") is False:
            notes.append("NOT stored on B")
        if row.get("big_sha1_ok") is False:
            notes.append("A's digest differs from the file's")
        if row.get("error"):
            notes.append("ERROR " + row["error"])
        print("%-26s %9s %9s %11s %9s  %s" % ("nodes " + shape.replace("-", ", "), fmt(transfer), fmt(whole),
                                             fmt(ratio(transfer, st_mbps), "%.2f"), fmt(ratio(transfer, raw_mbps), "%.2f"),
                                             "; ".join(notes)))
    print()

    def goal(shape, want):
        r = ratio(figures.get(shape), st_mbps)
        if r is None:
            return "%s -" % shape
        return "%s %.2fx (%s)" % (shape, r, "met" if r >= want else "NOT met")
    print("goal direct >= 2x Syncthing:  " + ", ".join(goal(s, 2.0) for s in ("direct-key", "direct-open") if s in nodes))
    print("goal relayed >= 1x Syncthing: " + ", ".join(goal(s, 1.0) for s in ("relayed-key", "relayed-open") if s in nodes))
    kv = []
    for kind in ("direct", "relayed"):
        r = ratio(figures.get(kind + "-key"), figures.get(kind + "-open"))
        if r is not None:
            kv.append("%s key/open %.2f" % (kind, r))
    if kv:
        print("network key vs open:         " + ", ".join(kv))
    print()

    print("first byte on B of a %d MiB file held on A (seconds from the request):" % a.probe_mib)
    head = "%-14s %10s %10s %10s   %10s %10s %10s" % ("shape", "whole:head", "1st byte", "end",
                                                       "tail:head", "1st byte", "end")
    print(head)
    print("-" * len(head))
    for shape, row in nodes.items():
        w = row.get("first_byte_whole") or {}
        t = row.get("first_byte_tail") or {}
        print("%-14s %10s %10s %10s   %10s %10s %10s" % (
            shape, fmt(w.get("head"), "%.3f"), fmt(w.get("body"), "%.3f"), fmt(w.get("total"), "%.3f"),
            fmt(t.get("head"), "%.3f"), fmt(t.get("body"), "%.3f"), fmt(t.get("total"), "%.3f")))
    print("(tail = GET with Range: bytes=<size-65536>-, answered 206; 'end' of the tail = its 65536 bytes)")
    print()
    print("commands (in the repository; each figure runs inside the namespace):")
    for c in a.command:
        print("  " + c)


if __name__ == "__main__":
    main()
