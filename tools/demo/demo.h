#pragma once
// The demo services on loopback: the account backend (which also answers the
// latency probe), the status service and the release feed, each on its own
// port, plus the files that point a client (settings INI) and a v2ray server
// (JSON config) at them. The release feed is HTTPS, and what it offers is
// signed with a key made at each start.

#include <memory>
#include <string>

#include "utils/error.h"

namespace demo {

// The local v2ray server the subscriptions' share links point at. Ports left
// at 0 and ids left empty are chosen by the demo.
struct V2Ray {
    int vlessTcpPort = 0;
    int vlessWsPort = 0;
    int vmessWsPort = 0;
    std::string vlessID;
    std::string vmessID;
    std::string vlessWsPath = "/vless";
    std::string vmessWsPath = "/vmess";
};

struct Options {
    std::string dir;  // accounts.db, tunvora.ini, v2ray.json and the release asset live here
    V2Ray v2ray;
    std::string releaseRepo = "Tunvora/APP";
    std::string currentVersion;  // the feed's latest tag when no newer release is offered
    std::string offerRelease;    // a newer tag to offer; empty: none
    std::string releaseAsset;    // the file offered with it; empty: a small ZIP made here
    // What is published as the asset's signature: the demo key's own, or a
    // tampered release's (to see the client refuse it).
    enum class Signature { Good, OtherKey, Missing, Truncated };
    Signature releaseSignature = Signature::Good;
};

class Demo {
public:
    static utils::Result<std::unique_ptr<Demo>> Start(Options opts);
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    std::string apiURL() const;
    std::string statusURL() const;  // the metrics endpoint
    std::string releaseAPI() const;  // https, with a certificate from the demo's own authority
    std::string authorityFile() const;  // that authority (PEM): the client's SSL_CERT_FILE
    std::string releasePublicKey() const;  // the demo's release key (Base64), in the settings it writes
    std::string latencyURL() const;  // the backend's empty "204" answer
    const std::string& statusPassword() const;
    const V2Ray& v2ray() const;
    std::string settingsPath() const;
    std::string v2rayConfigPath() const;
    std::string databasePath() const;

    // Largest request body the backend reads; longer ones get 413.
    static constexpr size_t kMaxBody = 64 * 1024;

private:
    struct Impl;
    explicit Demo(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The v2ray server config for these inbounds (JSON text).
std::string V2RayConfig(const V2Ray& v);

}  // namespace demo
