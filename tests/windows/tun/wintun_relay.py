#!/usr/bin/env python3
"""Relays IP packets between a Linux TUN device and the stand-in wintun.dll.

    wintun_relay.py --tun NAME --listen 127.0.0.1:PORT [--log FILE]

Run as root, usually inside a network namespace. Opens /dev/net/tun as NAME
(IFF_TUN | IFF_NO_PI; a persistent device made with `ip tuntap add mode tun`
is attached to, otherwise a new one is made for the life of the relay), listens
on the TCP address and prints "ready" once it does. It serves one connection
at a time, a stand-in wintun session, and takes the next once that one ended.

Framing, both ways: a 2-byte big-endian length, then the IP packet.
Packets the TUN gives while no session is connected are dropped and counted;
so are packets for a session whose socket stays full past a bound.
With --log, one line per session start and end, with packet counts.
SIGTERM or SIGINT ends it cleanly.
"""

import argparse
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
MAX_PACKET = 0xFFFF
# Frames waiting for a slow session beyond this are dropped, as a full ring would.
MAX_PENDING = 4 * 1024 * 1024


class Stop(Exception):
    pass


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    try:
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    except OSError:
        os.close(fd)
        raise
    os.set_blocking(fd, False)
    return fd


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host, int(port)


class Relay:
    def __init__(self, tun_fd, listener, log_path):
        self.tun = tun_fd
        self.listener = listener
        self.log_path = log_path
        self.conn = None
        self.sessions = 0
        self.dropped_idle = 0  # TUN packets with no session to take them
        self.reset_session_counts()

    def reset_session_counts(self):
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.packets_to_tun = 0    # frames from the session written to the TUN
        self.packets_from_tun = 0  # TUN packets framed for the session
        self.bad = 0               # frames the TUN refused (malformed packets)
        self.dropped_full = 0      # TUN packets dropped while the session lagged

    def log(self, line):
        if not self.log_path:
            return
        with open(self.log_path, "a") as f:
            f.write("%s %s\n" % (time.strftime("%H:%M:%S"), line))

    def start_session(self):
        try:
            conn, peer = self.listener.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        conn.setblocking(False)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = conn
        self.sessions += 1
        self.reset_session_counts()
        self.log("session %d start peer=%s:%d" % (self.sessions, peer[0], peer[1]))

    def end_session(self, why):
        if not self.conn:
            return
        self.conn.close()
        self.conn = None
        self.log("session %d end reason=%s to_tun=%d from_tun=%d bad=%d dropped=%d"
                 % (self.sessions, why, self.packets_to_tun, self.packets_from_tun, self.bad, self.dropped_full))

    def from_socket(self):
        try:
            data = self.conn.recv(256 * 1024)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self.end_session("error:%s" % e.strerror)
            return
        if not data:
            self.end_session("closed")
            return
        self.inbuf += data
        off = 0
        while len(self.inbuf) - off >= 2:
            size = (self.inbuf[off] << 8) | self.inbuf[off + 1]
            if len(self.inbuf) - off - 2 < size:
                break
            packet = bytes(self.inbuf[off + 2:off + 2 + size])
            off += 2 + size
            try:
                os.write(self.tun, packet)
                self.packets_to_tun += 1
            except OSError:
                self.bad += 1
        del self.inbuf[:off]

    def from_tun(self):
        # Drain what the TUN holds now; it is level-triggered, so a later poll
        # comes back for anything left.
        for _ in range(64):
            try:
                packet = os.read(self.tun, MAX_PACKET)
            except (BlockingIOError, InterruptedError):
                return
            if not packet:
                return
            if not self.conn:
                self.dropped_idle += 1
            elif len(self.outbuf) + 2 + len(packet) > MAX_PENDING:
                self.dropped_full += 1
            else:
                self.outbuf += struct.pack(">H", len(packet)) + packet
                self.packets_from_tun += 1
        self.flush()

    def flush(self):
        if not self.conn or not self.outbuf:
            return
        try:
            sent = self.conn.send(self.outbuf)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self.end_session("error:%s" % e.strerror)
            return
        del self.outbuf[:sent]

    def run(self):
        while True:
            conn = self.conn
            readers = [self.tun, conn if conn else self.listener]
            writers = [conn] if conn and self.outbuf else []
            ready_r, ready_w, _ = select.select(readers, writers, [])
            if self.tun in ready_r:
                self.from_tun()
            if conn and conn in ready_r and self.conn is conn:
                self.from_socket()
            if conn and conn in ready_w and self.conn is conn:
                self.flush()
            if not conn and self.listener in ready_r:
                # One session at a time: the next waits in the backlog.
                self.start_session()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tun", required=True, help="TUN device name")
    ap.add_argument("--listen", required=True, type=parse_listen, help="HOST:PORT to listen on")
    ap.add_argument("--log", help="file to append session lines to")
    args = ap.parse_args()

    def stop(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    try:
        tun = open_tun(args.tun)
    except OSError as e:
        print("wintun_relay: cannot open TUN %s: %s" % (args.tun, e.strerror), file=sys.stderr)
        return 1
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(args.listen)
    except OSError as e:
        print("wintun_relay: cannot listen on %s:%d: %s" % (args.listen + (e.strerror,)), file=sys.stderr)
        return 1
    listener.listen(4)
    listener.setblocking(False)

    relay = Relay(tun, listener, args.log)
    relay.log("relay start tun=%s listen=%s:%d" % ((args.tun,) + args.listen))
    print("ready", flush=True)
    try:
        relay.run()
    except (Stop, KeyboardInterrupt):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        relay.end_session("relay-stopped")
        relay.log("relay stop sessions=%d dropped_idle=%d" % (relay.sessions, relay.dropped_idle))
        listener.close()
        os.close(tun)
    return 0


if __name__ == "__main__":
    sys.exit(main())
