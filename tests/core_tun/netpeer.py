#!/usr/bin/python3
"""Peers for the TUN tests, run inside a test network namespace: a DNS
server (UDP and TCP) answering the names it is given, an HTTP server that
tells the client its own address, and UDP sinks. Every request is logged as
one line to --log; "ready" goes to the log once all sockets are bound."""
import argparse
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()


def log(path, line):
    with log_lock, open(path, "a") as f:
        f.write(line + "\n")


def answer(query, names):
    ident, flags, qd = struct.unpack("!HHH", query[:6])
    off, labels = 12, []
    while query[off]:
        n = query[off]
        labels.append(query[off + 1:off + 1 + n].decode().lower())
        off += 1 + n
    qtype, qclass = struct.unpack("!HH", query[off + 1:off + 5])
    question = query[12:off + 5]
    name = ".".join(labels)
    rr = b""
    rcode = 0
    if name not in names:
        rcode = 3
    elif qtype == 1:
        rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(names[name])
    reply = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if rr else 0, 0, 0) + question + rr
    return reply, name, qtype


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--dns", help="address to serve DNS on, port 53")
    ap.add_argument("--name", action="append", default=[], help="name=ipv4")
    ap.add_argument("--http", help="address:port")
    ap.add_argument("--udp", action="append", default=[], help="address:port sink that echoes")
    ap.add_argument("--file", help="served at /file with sendfile (bulk transfers)")
    a = ap.parse_args()
    names = dict(n.split("=", 1) for n in a.name)

    if a.dns:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((a.dns, 53))

        def serve_udp():
            while True:
                q, peer = u.recvfrom(4096)
                r, name, qtype = answer(q, names)
                log(a.log, "dns udp %s %s %d" % (peer[0], name, qtype))
                u.sendto(r, peer)

        threading.Thread(target=serve_udp, daemon=True).start()

        class TcpDns(socketserver.BaseRequestHandler):
            def handle(self):
                log(a.log, "dns tcp-connection %s" % self.client_address[0])
                while True:
                    head = self.request.recv(2, socket.MSG_WAITALL)
                    if len(head) < 2:
                        return
                    q = self.request.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                    r, name, qtype = answer(q, names)
                    log(a.log, "dns tcp %s %s %d" % (self.client_address[0], name, qtype))
                    self.request.sendall(struct.pack("!H", len(r)) + r)

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        t = socketserver.ThreadingTCPServer((a.dns, 53), TcpDns)
        t.daemon_threads = True
        threading.Thread(target=t.serve_forever, daemon=True).start()

    for addr in a.udp:
        host, port = addr.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, int(port)))

        def sink(s=s, port=port):
            while True:
                data, peer = s.recvfrom(65535)
                log(a.log, "udp %s %s %d" % (port, peer[0], len(data)))
                s.sendto(data, peer)

        threading.Thread(target=sink, daemon=True).start()

    httpd = None
    if a.http:
        host, port = a.http.rsplit(":", 1)
        host = host.strip("[]")

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                client = self.client_address[0]
                if client.startswith("::ffff:"):
                    client = client[7:]
                log(a.log, "http %s %s" % (client, self.path))
                if self.path == "/file" and a.file:
                    with open(a.file, "rb") as f:
                        size = f.seek(0, 2)
                        self.send_response(200)
                        self.send_header("Content-Length", str(size))
                        self.end_headers()
                        self.wfile.flush()
                        self.connection.sendfile(f, 0)
                    return
                if self.path.startswith("/big/"):
                    size = int(self.path[5:])
                    self.send_response(200)
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    chunk = b"\x5a" * 65536
                    while size > 0:
                        n = min(size, len(chunk))
                        self.wfile.write(chunk[:n])
                        size -= n
                    return
                body = ("client " + client + "\n").encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(ThreadingHTTPServer):
            allow_reuse_address = True
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        httpd = Server((host, int(port)), Handler)
        httpd.daemon_threads = True

    log(a.log, "ready")
    if httpd:
        httpd.serve_forever()
    else:
        threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
