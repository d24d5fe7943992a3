#!/bin/sh
# Proves the stand-in wintun.dll and its Linux relay work together under Wine:
#  1. wintun_smoke.exe check: the API's documented semantics against a
#     scripted peer (ring bounds, send order, EOF, corrupt frames, concurrent
#     senders, adapter create/open/close, the call log);
#  2. in a network namespace with a TUN device at 10.77.0.1/24 and
#     wintun_relay.py on it, wintun_smoke.exe answers pings to 10.77.0.2:
#     a run that ends by itself, a run killed with kill -9 (its adapter stays
#     behind in the state folder), and a run that opens that adapter.
#   tests/windows/tun/wintun_smoke.sh     (as root)
# Exits 77 (skipped) without root, the mingw-w64 compiler, Wine or ip.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "wintun_smoke: skipped: $1"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace, TUN device)"
command -v x86_64-w64-mingw32-gcc-posix >/dev/null || skip "x86_64-w64-mingw32-gcc-posix not installed"
command -v wine >/dev/null || skip "wine not installed"
command -v ip >/dev/null || skip "ip (iproute2) not installed"
command -v python3 >/dev/null || skip "python3 not installed"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"

began=$(date +%s)
tmp=$(mktemp -d /tmp/tunvora-wintun.XXXXXX)
ns=tunvora-wt$$
tun=wtun0
relay_port=40001
peer_port=40002
export WINEPREFIX="$tmp/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
pids=""
passed=0

nsx() { ip netns exec "$ns" "$@"; }

cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    if ip netns list | grep -qw "$ns"; then
        nsx "$wineserver" -k 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

show() { [ -f "$1" ] && sed "s/^/  $2: /" "$1" >&2 || true; }
fail() {
    echo "wintun_smoke: FAILED: $1" >&2
    show "$tmp/wintun.log" wintun.dll
    show "$tmp/relay.log" relay
    show "$tmp/relay.out" relay-out
    for f in "$tmp"/run-*.out "$tmp/check.out"; do show "$f" "$(basename "$f" .out)"; done
    exit 1
}
ok() {
    passed=$((passed + 1))
    echo "ok   $1"
}
# Waits up to $3 seconds for a line matching $2 in file $1.
wait_for() {
    n=$(($3 * 10))
    while [ "$n" -gt 0 ]; do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}
has_line() { grep -qxF "$1" "$tmp/wintun.log"; }

# ---- Build both programs ----
mkdir -p "$tmp/bin" "$tmp/state" "$WINEPREFIX"
x86_64-w64-mingw32-gcc-posix -O2 -Wall -shared -static -o "$tmp/bin/wintun.dll" \
    "$here/wintun_standin.c" "$here/wintun_standin.def" -lws2_32 -liphlpapi || fail "building wintun.dll"
x86_64-w64-mingw32-gcc-posix -O2 -Wall -static -o "$tmp/bin/wintun_smoke.exe" "$here/wintun_smoke.c" ||
    fail "building wintun_smoke.exe"

# ---- The namespace: a TUN device at 10.77.0.1/24 ----
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev "$tun" mode tun
ip -n "$ns" addr add 10.77.0.1/24 dev "$tun"
ip -n "$ns" link set "$tun" up

# Wine's sockets live in wineserver, so it starts inside the namespace, and
# stays (-p) so that no Wine program starts another one elsewhere.
t0=$(date +%s)
nsx "$wineserver" -p || fail "wineserver"
nsx timeout 180 wineboot -i >/dev/null 2>&1 || fail "wineboot"
echo "wintun_smoke: Wine prefix ready in $(($(date +%s) - t0)) s"

# The state folder as a Windows path, the log as a Unix one: both forms work.
export TUNVORA_WINTUN_STATE="$(nsx winepath -w "$tmp/state" 2>/dev/null)"
export TUNVORA_WINTUN_LOG="$tmp/wintun.log"
case "$TUNVORA_WINTUN_STATE" in Z:*) ;; *) fail "winepath gave '$TUNVORA_WINTUN_STATE'" ;; esac

# ---- 1. Semantics against a scripted peer ----
cat > "$tmp/peer.py" <<'EOF'
# Echoes frames back; on a command in the payload after the IPv4 header:
# FLOOD N SIZE sends N packets, CORRUPT echoes then sends an empty frame,
# CLOSE hangs up.
import socket, struct, sys

def packet(text, size):
    head = bytearray(20)
    head[0], head[8], head[9] = 0x45, 64, 253
    head[2:4] = struct.pack(">H", size)
    return bytes(head) + text + bytes(size - 20 - len(text))

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(4)
print("ready", flush=True)
while True:
    conn, _ = srv.accept()
    buf = bytearray()
    open_ = True
    while open_:
        data = conn.recv(262144)
        if not data:
            break
        buf += data
        out = []
        while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
            n = struct.unpack(">H", buf[:2])[0]
            pkt = bytes(buf[2:2 + n])
            del buf[:2 + n]
            cmd = pkt[20:].split(b"\0", 1)[0].decode(errors="replace").split()
            if not cmd or cmd[0] in ("ECHO", "CORRUPT"):
                out.append(pkt)
            if cmd and cmd[0] == "CORRUPT":
                out.append(b"")
            if cmd and cmd[0] == "FLOOD":
                out += [packet(b"FLOOD-DATA %d" % i, int(cmd[2])) for i in range(int(cmd[1]))]
            if cmd and cmd[0] == "CLOSE":
                open_ = False
                break
        conn.sendall(b"".join(struct.pack(">H", len(p)) + p for p in out))
    conn.close()
EOF
ip netns exec "$ns" python3 "$tmp/peer.py" "$peer_port" > "$tmp/peer.out" 2>&1 &
pids="$pids $!"
wait_for "$tmp/peer.out" '^ready' 10 || fail "the scripted peer did not start"

check_rc=0
t0=$(date +%s)
TUNVORA_WINTUN_RELAY=127.0.0.1:$peer_port nsx wine "$tmp/bin/wintun_smoke.exe" check 2>&1 |
    tr -d '\r' > "$tmp/check.out" || true
grep -q '^0 checks failed$' "$tmp/check.out" || check_rc=1
grep '^ok   \|^FAIL ' "$tmp/check.out"
[ "$check_rc" -eq 0 ] || fail "wintun_smoke.exe check"
passed=$((passed + $(grep -c '^ok   ' "$tmp/check.out")))
sed -n 's/^expect-log //p' "$tmp/check.out" > "$tmp/expected"
[ -s "$tmp/expected" ] || fail "check printed no log expectations"
while IFS= read -r line; do
    has_line "$line" || fail "the call log lacks: $line"
done < "$tmp/expected"
grep -q '^create name=CheckNet type=Tunvora guid={.*} doubled$' "$tmp/wintun.log" ||
    fail "the second create of CheckNet is not logged as doubled"
ok "the call log holds the create, doubled create, open, close, end and misuse lines ($(($(date +%s) - t0)) s)"

# Three processes appending to the call log at once lose no line.
: > "$tmp/wintun.log"
t0=$(date +%s)
writers=""
for _ in 1 2 3; do
    ip netns exec "$ns" wine "$tmp/bin/wintun_smoke.exe" calls 1000 > /dev/null 2>&1 &
    writers="$writers $!"
done
pids="$pids $writers"
for p in $writers; do wait "$p" || fail "wintun_smoke.exe calls failed"; done
lines=$(grep -cx version "$tmp/wintun.log" || true)
[ "$lines" -eq 3000 ] || fail "3 processes appending 1000 lines each left $lines lines"
ok "3 processes appending 1000 log lines at once lose none ($(($(date +%s) - t0)) s)"
: > "$tmp/wintun.log"

# ---- 2. Pings through the relay ----
ip netns exec "$ns" python3 "$here/wintun_relay.py" --tun "$tun" --listen "127.0.0.1:$relay_port" \
    --log "$tmp/relay.log" > "$tmp/relay.out" 2>&1 &
relay=$!
pids="$pids $relay"
wait_for "$tmp/relay.out" '^ready$' 10 || fail "the relay did not start"

ping3() {
    if command -v ping >/dev/null; then
        nsx ping -n -c 3 -i 0.3 -W 2 10.77.0.2 > "$tmp/ping.out" 2>&1
        grep -q ' 3 received' "$tmp/ping.out"
        return
    fi
    # No ping(8) here: the same three echo requests from a raw socket.
    nsx python3 - 10.77.0.2 > "$tmp/ping.out" 2>&1 <<'EOF'
import os, socket, struct, sys, time
dst = sys.argv[1]
def csum(b):
    b += b"\0" * (len(b) & 1)
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident, got = os.getpid() & 0xFFFF, 0
for seq in (1, 2, 3):
    data = b"tunvora wintun smoke %d" % seq
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    sent = time.monotonic()
    sock.sendto(struct.pack("!BBHHH", 8, 0, csum(head + data), ident, seq) + data, (dst, 0))
    while time.monotonic() - sent < 2:
        sock.settimeout(max(0.01, 2 - (time.monotonic() - sent)))
        try:
            reply, peer = sock.recvfrom(4096)
        except socket.timeout:
            break
        ihl = (reply[0] & 15) * 4
        kind, _, _, rid, rseq = struct.unpack("!BBHHH", reply[ihl:ihl + 8])
        if peer[0] == dst and kind == 0 and (rid, rseq) == (ident, seq) and reply[ihl + 8:] == data:
            got += 1
            print("reply from %s seq=%d time=%.1f ms" % (dst, seq, (time.monotonic() - sent) * 1000))
            break
    time.sleep(0.3)
print("3 packets transmitted, %d received" % got)
sys.exit(0 if got == 3 else 1)
EOF
}

# Starts wintun_smoke.exe ping for $2 seconds as run $1; sets $run_pid.
start_run() {
    # A plain command, not a function, so that $! is the process itself:
    # ip netns exec, the wine script and Wine's loader all exec in place.
    TUNVORA_WINTUN_RELAY=127.0.0.1:$relay_port ip netns exec "$ns" wine "$tmp/bin/wintun_smoke.exe" ping "$2" \
        > "$tmp/run-$1.out" 2>&1 &
    run_pid=$!
    pids="$pids $run_pid"
    wait_for "$tmp/run-$1.out" 'session started' 60 || fail "run $1: no session started"
}

# Run A: creates the adapter, answers, ends by itself and removes the adapter.
t0=$(date +%s)
start_run a 8
ping3 || fail "run a: ping 10.77.0.2 got no replies"
ok "run a: 3 pings to 10.77.0.2 answered through relay, stand-in and Wine"
wait "$run_pid" || fail "run a: wintun_smoke.exe failed"
grep -q 'adapter created' "$tmp/run-a.out" || fail "run a: the adapter was not created"
grep -q 'wintun log 0: stand-in wintun session started' "$tmp/run-a.out" || fail "run a: the logger was not called"
has_line "open name=TunvoraSmoke missing" || fail "run a: no failed open logged"
grep -qx 'create name=TunvoraSmoke type=Tunvora guid={7E1A9C3D-52B4-4F0E-9A61-3C28D40B7715}' "$tmp/wintun.log" ||
    fail "run a: no create line"
has_line "start capacity=4194304" || fail "run a: no start line"
grep -qxE 'end received=[0-9]+ sent=([3-9]|[1-9][0-9]+) dropped=0' "$tmp/wintun.log" || fail "run a: no end line with 3+ sent"
has_line "close name=TunvoraSmoke removed" || fail "run a: no close line"
[ ! -e "$tmp/state/TunvoraSmoke.adapter" ] || fail "run a: the adapter outlived its close"
ok "run a: the log holds open-missing, create, start, end, close removed ($(($(date +%s) - t0)) s)"

# Run B: killed mid-run; its adapter stays behind.
t0=$(date +%s)
start_run b 60
ping3 || fail "run b: ping 10.77.0.2 got no replies"
grep -q wintun_smoke.exe "/proc/$run_pid/cmdline" || fail "run b: pid $run_pid is not the program"
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
[ -f "$tmp/state/TunvoraSmoke.adapter" ] || fail "run b: no adapter left behind by the killed process"
wait_for "$tmp/relay.log" 'session 2 end' 10 || fail "run b: the relay did not see the killed session end"
ok "run b: answered, then killed with -9; the adapter stays and the relay ended the session ($(($(date +%s) - t0)) s)"

# Run C: opens the adapter run B left, and the relay serves it as a new session.
t0=$(date +%s)
start_run c 4
ping3 || fail "run c: ping 10.77.0.2 got no replies"
wait "$run_pid" || fail "run c: wintun_smoke.exe failed"
grep -q 'adapter opened' "$tmp/run-c.out" || fail "run c: the adapter left behind did not open"
[ "$(grep -c '^open name=TunvoraSmoke$' "$tmp/wintun.log")" -eq 1 ] || fail "run c: no successful open logged"
has_line "close name=TunvoraSmoke released" || fail "run c: no close released line"
[ -f "$tmp/state/TunvoraSmoke.adapter" ] || fail "run c: closing an opened adapter removed it"
ok "run c: opened the adapter left behind, answered, released it ($(($(date +%s) - t0)) s)"

kill -TERM "$relay"
wait "$relay" || fail "the relay did not end cleanly on SIGTERM"
grep -q 'relay stop sessions=3 ' "$tmp/relay.log" || fail "the relay did not log 3 sessions"
[ "$(grep -c 'session [0-9] end .*to_tun=[3-9]' "$tmp/relay.log")" -eq 3 ] ||
    fail "the relay did not write 3+ replies to the TUN in each session"
ok "the relay served 3 sessions one after another and stopped on SIGTERM"

echo "wintun_smoke: took $(($(date +%s) - began)) s"
echo "wintun_smoke: $passed passed, 0 failed"
