#pragma once
// The world of the TUN tests: a client namespace (where the device goes) and
// a server namespace with the peers (DNS, web, UDP sinks), v2ray on demand.

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns.h"
#include "testutil.h"
#include "v2ray.h"

namespace tuntest {

using testutil::CommandResult;
using testutil::NsProcess;
using testutil::Topology;

constexpr const char* kWebName = "web.tunvora.test";
constexpr const char* kNowhere = "10.203.0.53";  // resolver address no route leads to

inline std::string python() { return "/usr/bin/python3"; }
// By its path: the engine tests' PATH leaves out the system folders.
inline std::string nft() { return "/usr/sbin/nft"; }

class TunWorld {
public:
    TunWorld() {
        peerLog = files.file("peer.log");
        peer = std::make_unique<NsProcess>(
            topo.server,
            std::vector<std::string>{python(), NETPEER_PY, "--log", peerLog, "--dns", topo.serverIP, "--name",
                                     std::string(kWebName) + "=" + topo.serverIP, "--name",
                                     "proxy.tunvora.test=" + topo.serverIP, "--http", "[::]:8080",
                                     "--udp", topo.serverIP + ":137", "--udp", topo.serverIP + ":40000"},
            files.file("peer.out"));
        if (!testutil::WaitForText(peerLog, "ready", 10000))
            throw std::runtime_error("peers did not start: " + testutil::ReadFile(files.file("peer.out")));
        topo.client.setResolver(kNowhere);
    }

    CommandResult curl(const std::string& url) {
        return topo.client.run({"curl", "-sS", "--max-time", "15", "--noproxy", "*", url}, 30);
    }
    void sendUdp(const std::string& host, int port) {
        topo.client.run({python(), "-c",
                         "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                         "s.sendto(b'probe', (sys.argv[1], int(sys.argv[2])))",
                         host, std::to_string(port)});
    }
    // Sends one datagram and returns the echo ("" when none came).
    std::string udpEcho(const std::string& host, int port, const std::string& text) {
        return topo.client
            .run({python(), "-c",
                  "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5); "
                  "s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2]))); "
                  "sys.stdout.write(s.recvfrom(65535)[0].decode())",
                  host, std::to_string(port), text})
            .output;
    }
    // The first A record for name, asked over TCP of server:53 ("" on failure).
    std::string tcpLookup(const std::string& server, const std::string& name) {
        return topo.client
            .run({python(), "-c",
                  "import socket,struct,sys\n"
                  "q=struct.pack('!HHHHHH',7,0x100,1,0,0,0)+b''.join(bytes([len(l)])+l.encode() for l in sys.argv[2].split('.'))+b'\\0\\0\\1\\0\\1'\n"
                  "s=socket.create_connection((sys.argv[1],53),5); s.sendall(struct.pack('!H',len(q))+q)\n"
                  "n=struct.unpack('!H',s.recv(2,socket.MSG_WAITALL))[0]; r=s.recv(n,socket.MSG_WAITALL)\n"
                  "sys.stdout.write(socket.inet_ntoa(r[-4:]) if struct.unpack('!H',r[6:8])[0] else '')",
                  server, name})
            .output;
    }
    // Records every frame the client sends on its uplink for a while, one
    // line each: "arp", "nd" (IPv6 neighbour discovery), "link" (to an IPv6
    // link-local multicast group: listener reports, which never leave the
    // link), "server" (IPv4 TCP or UDP to server:port), else the ethertype,
    // protocol and first bytes.
    // The log says "capturing" once it has begun.
    std::unique_ptr<NsProcess> captureUplink(const std::string& log, int seconds, const std::string& server = "0.0.0.0",
                                             int port = 0) {
        return std::make_unique<NsProcess>(
            topo.client,
            std::vector<std::string>{python(), "-c",
                                     "import socket,struct,sys,time\n"
                                     "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(3))\n"
                                     "s.bind((sys.argv[1],0)); s.settimeout(0.1); print('capturing',flush=True)\n"
                                     "srv=socket.inet_aton(sys.argv[3]); port=int(sys.argv[4])\n"
                                     "end=time.time()+float(sys.argv[2])\n"
                                     "while time.time()<end:\n"
                                     "  try: d,a=s.recvfrom(65535)\n"
                                     "  except socket.timeout: continue\n"
                                     "  if a[2]!=socket.PACKET_OUTGOING: continue\n"
                                     "  t=struct.unpack('!H',d[12:14])[0]\n"
                                     "  if t==0x806: print('arp',flush=True); continue\n"
                                     "  if t==0x86dd and d[20]==58 and 133<=d[54]<=136: print('nd',flush=True); continue\n"
                                     "  if t==0x86dd and d[38]==0xff and d[39]==0x02: print('link',flush=True); continue\n"
                                     "  if t==0x800:\n"
                                     "    h=14+(d[14]&15)*4\n"
                                     "    if d[30:34]==srv and d[23] in (6,17) and struct.unpack('!H',d[h+2:h+4])[0]==port:\n"
                                     "      print('server',flush=True); continue\n"
                                     "  print(hex(t), d[23] if t==0x800 else d[20], d[14:54].hex(),flush=True)\n",
                                     topo.clientIf, std::to_string(seconds), server, std::to_string(port)},
            log);
    }
    // The lines of a capture that are none of "capturing", "arp", "nd", "link", "server".
    static std::string leaks(const std::string& log) {
        std::istringstream frames(testutil::ReadFile(log));
        std::string out;
        for (std::string line; std::getline(frames, line);)
            if (line != "capturing" && line != "arp" && line != "nd" && line != "link" && line != "server")
                out += line + "\n";
        return out;
    }

    // clientState() once it equals `want`, or the last one seen after a few seconds
    // (a killed core's leftovers go a moment after it).
    std::string settledState(const std::string& want) {
        std::string now;
        for (int i = 0; i < 60; ++i) {
            now = clientState();
            if (now == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return now;
    }
    // What a TUN run may add: links, rules, routes of its device or table, and
    // firewall tables.
    std::string clientState() {
        std::string routes;
        for (const char* fam : {"-4", "-6"}) {
            std::istringstream all(topo.client.run({"ip", fam, "route", "show", "table", "all"}).output);
            for (std::string line; std::getline(all, line);) {
                if (line.find("singbox_tun") != std::string::npos || line.find("table 29814") != std::string::npos)
                    routes += line + "\n";
            }
        }
        bool device = topo.client.run({"ip", "-o", "link", "show"}).output.find("singbox_tun") != std::string::npos;
        return std::string(device ? "device present\n" : "") + topo.client.run({"ip", "rule"}).output +
               topo.client.run({"ip", "-6", "rule"}).output + routes + topo.client.run({nft(), "list", "ruleset"}).output;
    }

    Topology topo;
    testutil::TempDir files;
    std::string peerLog;
    std::unique_ptr<NsProcess> peer;
};

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr int kV2RayPort = 10086;

inline std::string corePath() { return std::string(TUNVORA_BUILD_DIR) + "/core/src/tunvora-core"; }

// v2ray in the server namespace, with an access log to tell what it carried.
class NsV2Ray {
public:
    NsV2Ray(const Topology& topo, const testutil::TempDir& dir, testutil::V2RayOptions o) {
        static int runs = 0;
        accessLog = dir.file("v2ray-access-" + std::to_string(++runs) + ".log");
        auto cfg = nlohmann::json::parse(testutil::V2RayServerConfig(o, kV2RayPort));
        cfg["inbounds"][0]["listen"] = topo.serverIP;
        cfg["log"] = {{"loglevel", "warning"}, {"access", accessLog}};
        testutil::WriteFile(dir.file("v2ray.json"), cfg.dump(2));
        proc = std::make_unique<NsProcess>(topo.server, std::vector<std::string>{"/usr/bin/v2ray", "-config", dir.file("v2ray.json")},
                                           dir.file("v2ray.out"));
        auto r = topo.server.run({python(), "-c",
                                  "import socket,sys,time\n"
                                  "for i in range(200):\n"
                                  "  try: socket.create_connection((sys.argv[1], int(sys.argv[2])), 1); sys.exit(0)\n"
                                  "  except OSError: time.sleep(0.05)\n"
                                  "sys.exit(1)",
                                  topo.serverIP, std::to_string(kV2RayPort)});
        if (r.code != 0) throw std::runtime_error("v2ray did not start: " + testutil::ReadFile(dir.file("v2ray.out")));
    }
    std::string access() const { return testutil::ReadFile(accessLog); }
    std::string accessLog;
    std::unique_ptr<NsProcess> proc;
};

}  // namespace tuntest
