#!/usr/bin/env python3
"""The Windows core's TUN modes under Wine, against real traffic.

    wine_tun_test.py --bin DIR [--work DIR] [--only NAME] [--bench]

DIR holds tunvora-core.exe (built with its test seams), the stand-in
wintun.dll and tvw_probe.exe. Run as root: it builds two network namespaces,
a client and a server joined by a veth pair (the client's "uplink"). In the
client a Linux TUN device stands for the wintun adapter: the relay carries its
packets to and from the stand-in wintun.dll inside tunvora-core.exe, which
runs under Wine in the same namespace. The network settings the core makes
are recorded (the recording seam), not made; in their place the namespace
sends everything from the adapter's addresses into the device by policy
routing, so real programs there (curl, a DNS client, ping, probe programs
under Wine) put real packets into the core, which carries them through v2ray
in the server namespace.

With --bench, measures the TUN path against the core's SOCKS listener
instead of testing (see bench/windows-tun-throughput).
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid as uuidlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
NETPEER = os.path.join(ROOT, "tests", "core_tun", "netpeer.py")
RELAY = os.path.join(HERE, "wintun_relay.py")

TUN4, PEER4 = "172.19.0.1", "172.19.0.2"
TUN6, PEER6 = "fdfe:dcba:9876::1", "fdfe:dcba:9876::2"
UP4, SRV4 = "10.200.0.1", "10.200.0.2"
UP6, SRV6 = "fd00:200::1", "fd00:200::2"
WEB4, DNS4, WEB6 = "10.9.0.1", "10.9.0.53", "fd09::1"
VLESS_PORT, VMESS_PORT = 10001, 10002
ADAPTER = "tunvora"
UUID = str(uuidlib.uuid4())


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def run(*args, ns=None, check_rc=True, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check_rc and r.returncode != 0:
        raise Failure("%s: %s" % (" ".join(cmd), r.stdout.strip()))
    return r


def wait_for(pred, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class World:
    """Namespaces, peers, relay and a Wine prefix; everything ends in close()."""

    def __init__(self, work):
        self.work = work
        tag = "%x" % (os.getpid() & 0xFFFF)
        self.client, self.server = "tvwc" + tag, "tvws" + tag
        self.procs = []
        self.peerlog = os.path.join(work, "peer.log")
        self.relaylog = os.path.join(work, "relay.log")
        self.page = os.path.join(work, "page")
        with open(self.page, "wb") as f:
            f.write(os.urandom(1 << 20))
        self.prefix = os.path.join(work, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)

    def up(self):
        c, s = self.client, self.server
        for ns in (c, s):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", "up0", "netns", c, "type", "veth", "peer", "name", "up1", "netns", s)
        for ns, dev, a4, a6 in ((c, "up0", UP4, UP6), (s, "up1", SRV4, SRV6)):
            run("ip", "-n", ns, "addr", "add", a4 + "/24", "dev", dev)
            run("ip", "-n", ns, "-6", "addr", "add", a6 + "/64", "dev", dev, "nodad")
            run("ip", "-n", ns, "link", "set", dev, "up")
        for a in (WEB4 + "/32", DNS4 + "/32"):
            run("ip", "-n", s, "addr", "add", a, "dev", "lo")
        run("ip", "-n", s, "-6", "addr", "add", WEB6 + "/128", "dev", "lo")
        # The client's own way out, as its Wi-Fi would be.
        run("ip", "-n", c, "route", "add", "default", "via", SRV4)
        run("ip", "-n", c, "-6", "route", "add", "default", "via", SRV6)
        # The adapter, and in place of the routes the core would make on
        # Windows: whatever leaves from its addresses goes into it.
        run("ip", "-n", c, "tuntap", "add", "mode", "tun", "name", "wtun0")
        run("ip", "-n", c, "addr", "add", TUN4 + "/30", "dev", "wtun0")
        run("ip", "-n", c, "-6", "addr", "add", TUN6 + "/126", "dev", "wtun0", "nodad")
        run("ip", "-n", c, "link", "set", "wtun0", "mtu", "9000", "up")
        for fam, src in (("-4", TUN4), ("-6", TUN6)):
            run("ip", "-n", c, fam, "route", "add", "default", "dev", "wtun0", "table", "77")
            run("ip", "-n", c, fam, "rule", "add", "from", src, "lookup", "77", "pref", "100")

        self.spawn([sys.executable, NETPEER, "--log", self.peerlog, "--dns", DNS4, "--name",
                    "example.test=" + WEB4, "--http", WEB4 + ":80", "--udp", WEB4 + ":7", "--file", self.page],
                   ns=s, out=os.path.join(self.work, "netpeer.out"))
        wait_for(lambda: "ready" in read(self.peerlog), 20, "the server namespace's peers")
        v2 = os.path.join(self.work, "v2ray.json")
        with open(v2, "w") as f:
            json.dump(v2ray_config(), f)
        self.spawn(["/usr/bin/v2ray", "-config", v2], ns=s, out=os.path.join(self.work, "v2ray.log"))
        for port in (VLESS_PORT, VMESS_PORT):
            wait_for(lambda p=port: connectable(s, SRV4, p), 20, "v2ray on port %d" % port)

        self.relay_port = 17000 + (os.getpid() % 2000)
        relay = self.spawn([sys.executable, RELAY, "--tun", "wtun0", "--listen", "127.0.0.1:%d" % self.relay_port,
                            "--log", self.relaylog], ns=c, out=os.path.join(self.work, "relay.out"))
        wait_for(lambda: "ready" in read(os.path.join(self.work, "relay.out")), 20, "the relay")
        self.relay = relay

        run("wineboot", "-i", ns=c, env=self.env, timeout=300, check_rc=False)
        run("wineserver", "-w", ns=c, env=self.env, timeout=120, check_rc=False)

    def spawn(self, cmd, ns=None, out=None, env=None, stdin=subprocess.DEVNULL):
        full = (["ip", "netns", "exec", ns] if ns else []) + cmd
        f = open(out, "ab") if out else subprocess.DEVNULL
        p = subprocess.Popen(full, stdout=f, stderr=subprocess.STDOUT, stdin=stdin, env=env, start_new_session=True)
        self.procs.append(p)
        return p

    def close(self):
        run("wineserver", "-k", ns=self.client, env=self.env, check_rc=False, timeout=60)
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for ns in (self.client, self.server):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def connectable(ns, host, port):
    r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c",
                        "import socket,sys;s=socket.socket();s.settimeout(0.5);"
                        "sys.exit(s.connect_ex((sys.argv[1],int(sys.argv[2]))))", host, str(port)])
    return r.returncode == 0


def v2ray_config():
    vless = {"listen": SRV4, "port": VLESS_PORT, "protocol": "vless",
             "settings": {"clients": [{"id": UUID}], "decryption": "none"}, "streamSettings": {"network": "tcp"}}
    vmess = {"listen": SRV4, "port": VMESS_PORT, "protocol": "vmess",
             "settings": {"clients": [{"id": UUID, "alterId": 0}]},
             "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}}}
    return {"log": {"loglevel": "warning"}, "inbounds": [vless, vmess], "outbounds": [{"protocol": "freedom"}]}


def document(protocol="vless", addresses=(TUN4 + "/30", TUN6 + "/126"), apps=None, socks_port=None):
    """A core document as the client writes it for the TUN modes."""
    if protocol == "vless":
        proxy = {"type": "vless", "tag": "proxy", "server": SRV4, "server_port": VLESS_PORT, "uuid": UUID}
    else:
        proxy = {"type": "vmess", "tag": "proxy", "server": SRV4, "server_port": VMESS_PORT, "uuid": UUID,
                 "security": "auto", "alter_id": 0, "transport": {"type": "ws", "path": "/ws"}}
    rules = [{"inbound": ["tun-in"], "action": "hijack-dns", "port": [53]},
             {"action": "reject", "network": ["udp"], "port": [135, 137, 138, 139, 5353]},
             {"action": "reject", "ip_cidr": ["224.0.0.0/3", "ff00::/8"]}]
    final = "proxy"
    if apps is not None:
        rules.append({"inbound": ["tun-in"], "outbound": "proxy", "process_name": apps})
        rules.append({"inbound": ["tun-in"], "outbound": "direct"})
        final = "direct"
    inbounds = [{"type": "tun", "tag": "tun-in", "interface_name": ADAPTER, "mtu": 9000, "address": list(addresses),
                 "auto_route": True, "stack": "system", "sniff": True}]
    if socks_port:
        inbounds.insert(0, {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": socks_port})
    return {
        "log": {"level": "info"},
        "inbounds": inbounds,
        "outbounds": [proxy, {"type": "direct", "tag": "direct"}],
        "route": {"auto_detect_interface": True, "final": final, "rules": rules},
        "dns": {"final": "remote", "independent_cache": True, "strategy": "prefer_ipv4",
                "servers": [{"tag": "remote", "type": "tcp", "server": DNS4, "detour": "proxy"}]},
    }


class Core:
    """tunvora-core.exe under Wine in the client namespace."""

    def __init__(self, world, bindir, name):
        self.world, self.bindir, self.name = world, bindir, name
        self.dir = os.path.join(world.work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "core.log")
        self.proc = None

    def env(self):
        return dict(self.world.env, TUNVORA_WINTUN_RELAY="127.0.0.1:%d" % self.world.relay_port,
                    TUNVORA_WINTUN_STATE=self.world.state, TUNVORA_WINTUN_LOG=self.world.wintunlog,
                    TUNVORA_NETCONFIG_RECORD=self.world.record, TUNVORA_WFP_RECORD=self.world.wfp)

    def start(self, doc, expect_start=True, args=()):
        cfg = os.path.join(self.dir, "config.json")
        with open(cfg, "w") as f:
            json.dump(doc, f)
        self.stdin_r, self.stdin_w = os.pipe()
        self.proc = self.world.spawn(["wine", os.path.join(self.bindir, "tunvora-core.exe"), "run", "-c", "Z:" + cfg,
                                      "--disable-color", "--stdin-lifeline", *args],
                                     ns=self.world.client, out=self.log, env=self.env(), stdin=self.stdin_r)
        os.close(self.stdin_r)
        if expect_start:
            wait_for(lambda: "sing-box started" in read(self.log) or self.proc.poll() is not None, 90,
                     "the core to start")
            check(self.proc.poll() is None, "the core ended at start:\n" + read(self.log))

    def stop(self, goodbye=False):
        if goodbye:
            os.write(self.stdin_w, b"q")  # the client's orderly stop
        os.close(self.stdin_w)  # as the client letting go
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("the core did not end with its standard input:\n" + read(self.log))

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=30)
        os.close(self.stdin_w)
        # Wine notices the process is gone; give its server a moment.
        time.sleep(1)


def fetch(world, path, source=TUN4, host=WEB4, out=None):
    args = ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "--interface", source, "-o", out or "-",
            "http://%s/%s" % (host if ":" not in host else "[" + host + "]", path)]
    return run(*args, ns=world.client, check_rc=False)


def dns_query(world, name, server="1.1.1.1", source=TUN4, tcp=False):
    """Asks for name's A record from source; the answer's address or None."""
    q = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack("!HH", 1, 1)
    code = r"""
import socket, struct, sys
q = bytes.fromhex(sys.argv[1]); tcp = sys.argv[4] == "1"
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
s.settimeout(15); s.bind((sys.argv[3], 0))
if tcp:
    s.connect((sys.argv[2], 53)); s.sendall(struct.pack("!H", len(q)) + q)
    n = struct.unpack("!H", s.recv(2))[0]; r = b""
    while len(r) < n: r += s.recv(n - len(r))
else:
    s.sendto(q, (sys.argv[2], 53)); r = s.recv(2048)
print(socket.inet_ntoa(r[-4:]) if struct.unpack("!H", r[6:8])[0] else "none")
"""
    r = run(sys.executable, "-c", code, q.hex(), server, source, "1" if tcp else "0", ns=world.client,
            check_rc=False)
    return r.stdout.strip() if r.returncode == 0 else None


CAPTURE = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((sys.argv[1], 0)); s.settimeout(0.1); print("capturing", flush=True)
srv = socket.inet_aton(sys.argv[3]); ports = [int(p) for p in sys.argv[4].split(",")]
end = time.time() + float(sys.argv[2])
while time.time() < end:
    try: d, a = s.recvfrom(65535)
    except socket.timeout: continue
    if a[2] != socket.PACKET_OUTGOING: continue
    t = struct.unpack("!H", d[12:14])[0]
    if t == 0x806: continue
    if t == 0x86dd and d[20] == 58 and 133 <= d[54] <= 136: continue
    if t == 0x86dd and d[38] == 0xff and d[39] == 0x02: continue
    if t == 0x800:
        h = 14 + (d[14] & 15) * 4
        if d[30:34] == srv and d[23] in (6, 17) and struct.unpack("!H", d[h+2:h+4])[0] in ports:
            print("server", flush=True); continue
    print("leak", hex(t), d[23] if t == 0x800 else d[20], d[14:54].hex(), flush=True)
"""


# ---- the checks ----

def test_pages(world, bindir, protocol):
    """(a) a 1 MiB page through the adapter and v2ray, byte for byte; (b) DNS to any resolver."""
    core = Core(world, bindir, "pages-" + protocol)
    core.start(document(protocol))
    try:
        got = os.path.join(core.dir, "page")
        r = fetch(world, "file", out=got)
        check(r.returncode == 0, "curl through the adapter (%s): %s\n%s" % (protocol, r.stdout, read(core.log)))
        with open(got, "rb") as a, open(world.page, "rb") as b:
            check(a.read() == b.read(), "the page through the adapter (%s) differs" % protocol)
        who = fetch(world, "who").stdout.strip()
        check(who == "client " + WEB4, "the page did not come through v2ray (%s): %r" % (protocol, who))
        for tcp in (False, True):
            answer = dns_query(world, "example.test", server="1.1.1.1", tcp=tcp)
            check(answer == WEB4, "DNS over %s to 1.1.1.1 through the adapter: %r\n%s" %
                  ("TCP" if tcp else "UDP", answer, read(core.log)))
        # The core answered, asking the real resolver over TCP through v2ray:
        # the query arrives from the server's side, never from the uplink.
        asked = [l.split()[2] for l in read(world.peerlog).splitlines() if l.endswith(" example.test 1")]
        check(asked and all(l.startswith("10.9.0.") for l in asked),
              "the DNS query did not leave through the proxy:\n" + read(world.peerlog))
    finally:
        core.stop()


def test_sealed(world, bindir):
    """(c) ICMP and IPv6 into the adapter never leave by the uplink; only the server connection does."""
    core = Core(world, bindir, "sealed")
    core.start(document("vless"))
    try:
        capture = os.path.join(core.dir, "uplink")
        cap = world.spawn([sys.executable, "-c", CAPTURE, "up0", "12", SRV4, "%d,%d" % (VLESS_PORT, VMESS_PORT)],
                          ns=world.client, out=capture)
        wait_for(lambda: "capturing" in read(capture), 15, "the capture")
        run("ping", "-c", "2", "-W", "1", "-I", TUN4, "192.0.2.7", ns=world.client, check_rc=False)
        run("ping", "-6", "-c", "2", "-W", "1", "-I", TUN6, WEB6, ns=world.client, check_rc=False)
        fetch(world, "who", source=TUN6, host=WEB6)
        dns_query(world, "example.test", server="9.9.9.9")
        fetch(world, "who")
        cap.wait(timeout=60)
        leaks = [l for l in read(capture).splitlines() if l.startswith("leak")]
        check(not leaks, "frames left the uplink besides the server connection:\n" + "\n".join(leaks))
        check("server" in read(capture), "the tunnel itself was not seen on the uplink")
    finally:
        core.stop()


def test_per_app(world, bindir):
    """(d) a listed program goes through the proxy (TCP and UDP), one not listed goes direct."""
    for name in ("tvw_listed.exe", "Tvw_Other.exe"):
        shutil.copy(os.path.join(bindir, "tvw_probe.exe"), os.path.join(world.apps, name))
    core = Core(world, bindir, "per-app")
    core.start(document("vless", apps=["TVW_LISTED.exe"]))
    try:
        for exe, via in (("tvw_listed.exe", WEB4), ("Tvw_Other.exe", UP4)):
            probe = os.path.join(world.apps, exe)
            r = run("wine", probe, "tcp", TUN4, WEB4, "80", "who", ns=world.client, env=world.env, check_rc=False,
                    timeout=120)
            check(("client " + via) in r.stdout, "%s over TCP should arrive from %s: %s\n%s" %
                  (exe, via, r.stdout.strip(), read(core.log)))
            marker = "hello-" + exe
            r = run("wine", probe, "udp", TUN4, WEB4, "7", marker, ns=world.client, env=world.env, check_rc=False,
                    timeout=120)
            check(("OK udp " + marker) in r.stdout, "%s over UDP: %s\n%s" % (exe, r.stdout.strip(), read(core.log)))
            check(("udp 7 %s %d" % (via, len(marker))) in read(world.peerlog),
                  "%s's datagram should arrive from %s:\n%s" % (exe, via, read(world.peerlog)))
    finally:
        core.stop()


def record_lines(world):
    return [l for l in read(world.record).splitlines() if l]


def test_config_calls(world, bindir):
    """(e)/(f) the recorded configuration calls for each kind of document, a stop, and a start after a kill."""
    dual = (TUN4 + "/30", TUN6 + "/126")
    cases = [
        ("full TUN, dual stack", document("vless", addresses=dual), [
            "address add luid={luid} 172.19.0.1/30",
            "address add luid={luid} fdfe:dcba:9876::1/126",
            "interface luid={luid} ipv4 metric=1 mtu=9000",
            "interface luid={luid} ipv6 metric=1 mtu=9000",
            "firewall remove rule=Tunvora TUN (tunvora)",
            "firewall allow rule=Tunvora TUN (tunvora) local=172.19.0.1,fdfe:dcba:9876::1",
            "route add luid={luid} 0.0.0.0/1", "route add luid={luid} 128.0.0.0/1",
            "route add luid={luid} ::/1", "route add luid={luid} 8000::/1",
            "dns luid={luid} guid={guid} ipv4 servers=172.19.0.2",
            "dns luid={luid} guid={guid} ipv6 servers=fdfe:dcba:9876::2",
            "dns flush", "watch"]),
        ("full TUN, IPv4 only", document("vless", addresses=(TUN4 + "/30",)), [
            "address add luid={luid} 172.19.0.1/30",
            "interface luid={luid} ipv4 metric=1 mtu=9000",
            "firewall remove rule=Tunvora TUN (tunvora)",
            "firewall allow rule=Tunvora TUN (tunvora) local=172.19.0.1",
            "route add luid={luid} 0.0.0.0/1", "route add luid={luid} 128.0.0.0/1",
            "dns luid={luid} guid={guid} ipv4 servers=172.19.0.2",
            "dns flush", "watch"]),
        ("per-application", document("vless", addresses=dual, apps=["chrome.exe"]), None),
    ]
    guids = set()
    for i, (what, doc, expected) in enumerate(cases):
        expected = expected or cases[0][2]  # the same settings: the rules choose, not the routes
        open(world.record, "w").close()
        core = Core(world, bindir, "calls-%d" % i)
        core.start(doc)
        ids = ids_from(core)
        guids.add(ids["guid"])
        started = record_lines(world)
        want = [fill(l, ids) for l in expected]
        check(started == want, "%s: the calls at start:\n%s\nwanted:\n%s" % (what, "\n".join(started), "\n".join(want)))
        core.stop()
        stopped = record_lines(world)[len(started):]
        # Undone in the order routes, DNS, firewall rule, addresses; then the resolver's cache.
        want_stop = [l.replace(" add ", " remove ") for l in want if l.startswith("route add")]
        want_stop += [l.rsplit(" servers=", 1)[0] + " servers=none" for l in want if l.startswith("dns luid")]
        want_stop += ["firewall remove rule=Tunvora TUN (%s)" % ADAPTER]
        want_stop += [l.replace(" add ", " remove ") for l in want if l.startswith("address add")]
        want_stop += ["dns flush"]
        check(stopped == want_stop, "%s: the calls at stop:\n%s\nwanted:\n%s" %
              (what, "\n".join(stopped), "\n".join(want_stop)))
        check(read(world.record + ".state").strip() == "", "%s: the stop left settings behind:\n%s" %
              (what, read(world.record + ".state")))
        log = read(world.wintunlog)
        check("end received=" in log and ("close name=%s removed" % ADAPTER) in log,
              "%s: the adapter was not released:\n%s" % (what, log))
        open(world.wintunlog, "w").close()

    # One name, one GUID, run after run: Windows keeps one network profile.
    check(len(guids) == 1, "the adapter's GUID changed between runs: %s" % sorted(guids))

    # A killed core leaves its settings and adapter; the next start takes them down first.
    open(world.record, "w").close()
    core = Core(world, bindir, "killed")
    core.start(document("vless"))
    ids = ids_from(core)
    core.kill()
    left = read(world.record + ".state")
    check("route" in left and "address" in left, "the killed core left nothing to clean up:\n" + left)
    check(os.path.exists(os.path.join(world.state, ADAPTER + ".adapter")), "the killed core's adapter is gone")
    open(world.record, "w").close()
    core = Core(world, bindir, "after-kill")
    core.start(document("vless"))
    calls = record_lines(world)
    removes = [l for l in calls[:6] if " remove " in l]
    check(len(removes) == 6 and all(l.startswith("route remove") or l.startswith("address remove") for l in removes),
          "the start after a kill did not remove what was left first:\n" + "\n".join(calls))
    opened = "open name=%s" % ADAPTER in read(world.wintunlog).splitlines()
    check(opened and "doubled" not in read(world.wintunlog),
          "the start after a kill did not reuse the adapter:\n" + read(world.wintunlog))
    check("earlier run" in read(core.log), "the core did not say it cleaned up:\n" + read(core.log))
    core.stop()
    check(read(world.record + ".state").strip() == "", "settings left after the second run:\n" +
          read(world.record + ".state"))
    return ids


def wfp_lines(world):
    return [l for l in read(world.wfp).splitlines() if l]


def test_filters(world, bindir):
    """The filtering platform's calls: sealing in full TUN, none in App VPN, the kill switch's
    persistent block through an orderly stop, a kill, a start after it, a client that went away
    and `unblock`. The filter sets themselves are the unit tests' (tests/core_tun/filters_test.cpp)."""
    dual = (TUN4 + "/30", TUN6 + "/126")
    state = world.wfp + ".state"
    for i, (what, doc, adds, has_v6_block) in enumerate((
            ("full TUN, dual stack", document("vless", addresses=dual), 8, False),
            ("full TUN, IPv4 only", document("vless", addresses=(TUN4 + "/30",)), 9, True),
            ("per-application", document("vless", addresses=dual, apps=["chrome.exe"]), 0, False))):
        open(world.wfp, "w").close()
        core = Core(world, bindir, "wfp-%d" % i)
        core.start(doc)
        started = wfp_lines(world)
        added = [l for l in started if l.startswith("wfp filter add")]
        check(len(added) == adds and all(" dynamic " in l for l in added),
              "%s: %d dynamic filters wanted:\n%s" % (what, adds, "\n".join(started)))
        check(any("IPv6 outside the adapter" in l for l in added) == has_v6_block,
              "%s: the IPv6 block is %s:\n%s" % (what, "missing" if has_v6_block else "there", "\n".join(added)))
        if adds:
            check(any("app=" in l and "tunvora-core.exe" in l.lower() for l in added),
                  "%s: the core's own lookups are not let through by its path:\n%s" % (what, "\n".join(added)))
        core.stop(goodbye=True)
        stopped = wfp_lines(world)[len(started):]
        want = ["wfp session close dynamic: %d filters go" % adds] if adds else []
        check(stopped == want, "%s: at stop:\n%s" % (what, "\n".join(stopped)))
        check(read(state).strip() == "", "%s: filters left behind:\n%s" % (what, read(state)))

    ks = ["--kill-switch"]
    persistent = lambda: [l for l in read(state).splitlines() if " tunvora " in l]
    # The kill switch, stopped in order: everything of ours goes.
    open(world.wfp, "w").close()
    core = Core(world, bindir, "wfp-kill-switch")
    core.start(document("vless"), args=ks)
    check(len(persistent()) == 14, "the kill switch's persistent block:\n" + read(state))
    check(any(("remote=%s remote-port=%d" % (SRV4, VLESS_PORT)) in l for l in wfp_lines(world)),
          "no permit for the core's server:\n" + read(world.wfp))
    core.stop(goodbye=True)
    check(read(state).strip() == "", "an orderly stop left the block:\n" + read(state))
    check("wfp provider delete" in wfp_lines(world), "the provider was not deleted:\n" + read(world.wfp))

    # Killed: the block stays, the way to the server goes with the process.
    core = Core(world, bindir, "wfp-killed")
    core.start(document("vless"), args=ks)
    core.kill()
    left = persistent()
    check(len(left) == 14 and not any("server" in l or "the adapter" in l for l in left),
          "a killed core should leave its block without its permits:\n" + "\n".join(left))

    # The next start replaces it in one transaction.
    open(world.wfp, "w").close()
    core = Core(world, bindir, "wfp-after-kill")
    core.start(document("vless"), args=ks)
    calls = wfp_lines(world)
    first = calls[calls.index("wfp transaction begin"):calls.index("wfp transaction commit")]
    check(sum(l.startswith("wfp filter delete") for l in first) == 14 and
          sum(l.startswith("wfp filter add") for l in first) == 14,
          "the killed run's filters were not replaced in one transaction:\n" + "\n".join(calls))
    check(len(persistent()) == 14, "doubled filters after a start over a kill:\n" + read(state))

    # The client went away without a goodbye: the core ends, its block stays.
    core.stop()
    check(len(persistent()) == 14, "the block went with a client that was killed:\n" + read(state))
    check("keeps traffic blocked" in read(core.log), "the core did not say the block stays:\n" + read(core.log))

    # `unblock` takes ours and nothing else.
    foreign = "filter 77 otherfirewall connect-v4 block w=3 persistent theirs: remote-port=25"
    with open(state, "a") as f:
        f.write(foreign + "\n")
    r = run("wine", os.path.join(bindir, "tunvora-core.exe"), "unblock", ns=world.client, env=core.env(),
            check_rc=False, timeout=120)
    check(r.returncode == 0, "unblock failed: %s" % r.stdout)
    check(read(state).splitlines() == [foreign], "unblock should leave only the other provider's filter:\n" +
          read(state))


def ids_from(core):
    """The adapter's LUID and GUID as the core named them in the record."""
    rec = read(core.world.record)
    m = re.search(r"luid=(\S+) guid=(\{[0-9A-F-]{36}\})", rec)
    check(m is not None, "no DNS call with the adapter's GUID in the record:\n" + rec)
    check(m.group(2) in read(core.log), "the core's log does not name the adapter's GUID " + m.group(2))
    return {"luid": m.group(1), "guid": m.group(2)}


def fill(line, ids):
    return line.replace("{luid}", ids["luid"]).replace("{guid}", ids["guid"])


def test_self_healing(world, bindir):
    """A route another program removes is put back; a new uplink is followed."""
    open(world.record, "w").close()
    core = Core(world, bindir, "healing")
    core.start(document("vless"))
    try:
        state = world.record + ".state"
        lines = read(state).splitlines()
        gone = next(l for l in lines if l.startswith("route ") and l.endswith(" 0.0.0.0/1"))
        with open(state, "w") as f:
            f.write("\n".join(l for l in lines if l != gone) + "\n")
        wait_for(lambda: "0.0.0.0/1 was removed by another program; put back" in read(core.log), 30,
                 "the removed route to be put back")
        check(gone in read(state).splitlines(), "the route is not back:\n" + read(state))
        check(read(core.log).count("put back") == 1, "one repair, one line:\n" + read(core.log))
        # Wi-Fi to Ethernet: the server connections follow the new uplink.
        index = run("cat", "/sys/class/net/up0/ifindex", ns=world.client).stdout.strip()
        with open(world.record + ".uplink", "w") as f:
            f.write(index + " 0\n")
        wait_for(lambda: "the uplink changed" in read(core.log), 30, "the new uplink to be taken")
        # New server connections, bound to it (IP_UNICAST_IF), still carry pages.
        who = fetch(world, "who").stdout.strip()
        check(who == "client " + WEB4, "no page after the uplink moved: %r\n%s" % (who, read(core.log)))
    finally:
        core.stop()
        try:
            os.remove(world.record + ".uplink")
        except FileNotFoundError:
            pass


def test_missing_library(world, bindir):
    """Without wintun.dll beside it the core refuses TUN, naming the library."""
    bare = os.path.join(world.work, "bare")
    os.makedirs(bare, exist_ok=True)
    shutil.copy(os.path.join(bindir, "tunvora-core.exe"), bare)
    core = Core(world, bare, "bare")
    core.start(document("vless"), expect_start=False)
    core.proc.wait(timeout=90)
    os.close(core.stdin_w)
    check(core.proc.returncode != 0 and "wintun.dll" in read(core.log),
          "the core without wintun.dll: " + read(core.log))


def bench(world, bindir, seconds):
    socks = 18000 + (os.getpid() % 1000)
    core = Core(world, bindir, "bench")
    core.start(document("vless", socks_port=socks))
    size = 64 << 20
    try:
        results = {}
        for label, extra in (("tun", ["--interface", TUN4]), ("socks", ["--socks5", "127.0.0.1:%d" % socks])):
            best = 0.0
            end = time.time() + seconds
            while time.time() < end:
                t0 = time.time()
                r = run("curl", "-sS", "--max-time", "120", "--noproxy", "*", *extra, "-o", "/dev/null",
                        "-w", "%{size_download}", "http://%s/big/%d" % (WEB4, size), ns=world.client, check_rc=False)
                took = time.time() - t0
                if r.returncode != 0 or int(r.stdout.strip() or 0) != size:
                    raise Failure("bench fetch via %s: %s" % (label, r.stdout))
                best = max(best, size / took / 1e6)
            results[label] = best
        print("windows-tun-throughput: TUN %.1f MB/s, SOCKS %.1f MB/s, ratio %.2f (VLESS to v2ray, core under Wine, "
              "stand-in wintun over a loopback relay)" % (results["tun"], results["socks"],
                                                           results["tun"] / results["socks"]))
    finally:
        core.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work")
    ap.add_argument("--only", action="append")
    ap.add_argument("--bench", type=float, help="seconds per path")
    a = ap.parse_args()
    bindir = os.path.abspath(a.bin)
    work = a.work or tempfile.mkdtemp(prefix="tunvora-wine-tun.")
    os.makedirs(work, exist_ok=True)
    world = World(work)
    world.state = os.path.join(work, "adapters")
    world.apps = os.path.join(work, "apps")
    world.wintunlog = os.path.join(work, "wintun.log")
    world.record = os.path.join(work, "netconfig.log")
    world.wfp = os.path.join(work, "wfp.log")
    os.makedirs(world.state, exist_ok=True)
    os.makedirs(world.apps, exist_ok=True)
    tests = [("config-calls", lambda: test_config_calls(world, bindir)),
             ("pages-vless", lambda: test_pages(world, bindir, "vless")),
             ("pages-vmess-ws", lambda: test_pages(world, bindir, "vmess")),
             ("sealed", lambda: test_sealed(world, bindir)),
             ("per-app", lambda: test_per_app(world, bindir)),
             ("self-healing", lambda: test_self_healing(world, bindir)),
             ("filters", lambda: test_filters(world, bindir)),
             ("missing-library", lambda: test_missing_library(world, bindir))]
    failed = 0
    try:
        world.up()
        if a.bench:
            bench(world, bindir, a.bench)
            return 0
        for name, fn in tests:
            if a.only and name not in a.only:
                continue
            t0 = time.time()
            try:
                fn()
                print("PASS %s (%.1f s)" % (name, time.time() - t0), flush=True)
            except Failure as e:
                failed += 1
                print("FAIL %s: %s" % (name, e), flush=True)
    except Failure as e:
        print("FAIL setup: %s" % e, flush=True)
        failed += 1
    finally:
        world.close()
        if failed:
            print("kept for a look: " + work)
        elif not a.work:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
