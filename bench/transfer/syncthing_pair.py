#!/usr/bin/env python3
"""Two Syncthing instances on loopback that sync one file from A to B, for
the transfer figures.

    syncthing_pair.py SRC WORK

Run it only inside a network namespace of its own (bench/transfer_figures.sh
makes one): besides, both instances are configured to reach nothing but each
other: global and local discovery, relays, NAT traversal, STUN, usage and
crash reporting and upgrades are off; the GUI/REST API and the sync protocol
listen on 127.0.0.1 only.

A holds SRC (hard-linked) in a send-only folder; B has the same folder,
receive-only. Measured: B's transfer phase, from its "ItemStarted" event
for the file to its "ItemFinished" event (Syncthing's own timestamps), i.e.
from the moment B starts pulling to the complete file under its final name.
fsync is off on both folders so that every contestant writes into the page
cache alike. Prints one JSON object.
"""
import copy
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET
from datetime import datetime, timezone

FOLDER_ID = "velmor-fig"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_text(parent, tag, value):
    el = parent.find(tag)
    if el is None:
        el = ET.SubElement(parent, tag)
    el.text = value


class Instance:
    def __init__(self, name, work, env):
        self.name = name
        self.home = os.path.join(work, "st-" + name)
        self.data = os.path.join(work, "st-" + name + "-data")
        self.env = env
        self.port = free_port()
        self.gui_port = free_port()
        self.api_key = "velmor-fig-" + name + "-" + os.urandom(8).hex()
        self.proc = None
        os.makedirs(self.data)
        os.makedirs(os.path.join(self.data, ".stfolder"))
        out = subprocess.run(["syncthing", "generate", "--home=" + self.home, "--no-default-folder",
                              "--skip-port-probing"], env=env, capture_output=True, text=True, check=True)
        m = re.search(r"Device ID: (\S+)", out.stdout + out.stderr)
        if not m:
            raise RuntimeError("no device id from syncthing generate: " + out.stdout + out.stderr)
        self.device_id = m.group(1)

    def configure(self, peer, folder_type):
        path = os.path.join(self.home, "config.xml")
        tree = ET.parse(path)
        root = tree.getroot()
        me = root.find("device")
        other = copy.deepcopy(me)
        other.set("id", peer.device_id)
        other.set("name", peer.name)
        set_text(other, "address", "tcp://127.0.0.1:%d" % peer.port)
        me.set("name", self.name)
        root.insert(list(root).index(me) + 1, other)

        gui = root.find("gui")
        set_text(gui, "address", "127.0.0.1:%d" % self.gui_port)
        set_text(gui, "apikey", self.api_key)

        opts = root.find("options")
        for tag, value in {
            "listenAddress": "tcp://127.0.0.1:%d" % self.port,
            "globalAnnounceServer": "",
            "globalAnnounceEnabled": "false",
            "localAnnounceEnabled": "false",
            "relaysEnabled": "false",
            "natEnabled": "false",
            "stunServer": "",
            "stunKeepaliveStartS": "0",
            "announceLANAddresses": "false",
            "startBrowser": "false",
            "urAccepted": "-1",
            "urURL": "",
            "crashReportingEnabled": "false",
            "crashReportingURL": "",
            "autoUpgradeIntervalH": "0",
            "releasesURL": "",
            # The nodes run at normal priority; so does Syncthing here.
            "setLowPriority": "false",
        }.items():
            set_text(opts, tag, value)

        folder = copy.deepcopy(root.find("defaults/folder"))
        folder.set("id", FOLDER_ID)
        folder.set("label", FOLDER_ID)
        folder.set("path", self.data)
        folder.set("type", folder_type)
        folder.set("fsWatcherEnabled", "false")
        folder.set("rescanIntervalS", "3600")
        for d in folder.findall("device"):
            folder.remove(d)
        for dev_id in (self.device_id, peer.device_id):
            d = ET.Element("device", {"id": dev_id, "introducedBy": ""})
            ET.SubElement(d, "encryptionPassword")
            folder.insert(1, d)
        set_text(folder, "disableFsync", "true")
        root.insert(0, folder)
        tree.write(path)

    def start(self):
        log = open(os.path.join(self.home, "out.log"), "ab")
        self.proc = subprocess.Popen(
            ["syncthing", "serve", "--home=" + self.home, "--no-browser", "--no-restart",
             "--no-upgrade", "--no-default-folder", "--skip-port-probing"],
            env=self.env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()

    def rest(self, path, timeout=10):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.gui_port, path),
                                     headers={"X-API-Key": self.api_key})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=timeout) as res:
            return json.loads(res.read() or b"null")

    def wait_up(self, bound=60):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("syncthing %s exited: %s" % (self.name, self.log_tail()))
            try:
                self.rest("/rest/system/ping", timeout=2)
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("syncthing %s did not come up: %s" % (self.name, self.log_tail()))

    def log_tail(self):
        try:
            with open(os.path.join(self.home, "out.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def event_time(text):
    """Syncthing's RFC 3339 time with nanoseconds, as seconds since the epoch."""
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text)
    if not m:
        raise ValueError("unexpected event time " + text)
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = datetime.fromisoformat(m.group(1) + zone).astimezone(timezone.utc).timestamp()
    return whole + float("0." + (m.group(2) or "0"))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: syncthing_pair.py SRC WORK")
    src, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    name = os.path.basename(src)
    size = os.path.getsize(src)
    env = dict(os.environ, HOME=work, STNOUPGRADE="1", STNORESTART="1", STNODEFAULTFOLDER="1")
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(var, None)
    version = subprocess.run(["syncthing", "--version"], capture_output=True, text=True).stdout.strip()
    a = Instance("a", work, env)
    b = Instance("b", work, env)
    a.configure(b, "sendonly")
    b.configure(a, "receiveonly")
    os.link(src, os.path.join(a.data, name))
    bound = max(300.0, size / 5e6)  # generous: 5 MB/s at worst
    result = {"version": version, "bytes": size}
    try:
        wall0 = time.monotonic()
        # B's filtered event subscription starts with its first poll:
        # make it before A offers the file.
        b.start()
        b.wait_up()
        events = "/rest/events?events=ItemStarted,ItemFinished&since=%d&timeout=%d"
        since = max([0] + [ev["id"] for ev in b.rest(events % (0, 1), timeout=30) or []])
        a.start()
        a.wait_up()
        started, finished = None, None
        end = time.monotonic() + bound
        while finished is None and time.monotonic() < end:
            for ev in b.rest(events % (since, 5), timeout=30) or []:
                since = max(since, ev["id"])
                data = ev.get("data") or {}
                if data.get("item") != name:
                    continue
                if ev["type"] == "ItemStarted" and started is None:
                    started = event_time(ev["time"])
                elif ev["type"] == "ItemFinished":
                    if data.get("error"):
                        raise RuntimeError("syncthing b failed the file: %s" % data["error"])
                    finished = event_time(ev["time"])
        if finished is None or started is None:
            raise RuntimeError("syncthing did not sync %s within %.0f s; b: %s" % (name, bound, b.log_tail()))
        got = os.path.getsize(os.path.join(b.data, name))
        if got != size:
            raise RuntimeError("syncthing b holds %d bytes of %d" % (got, size))
        result.update(seconds=finished - started, wall_seconds=time.monotonic() - wall0)
    except Exception as e:  # reported as a figure that failed
        result["error"] = str(e)
    finally:
        a.stop()
        b.stop()
        shutil.rmtree(b.data, ignore_errors=True)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
