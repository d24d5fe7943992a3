#pragma once
// Builders that turn a parsed share link into a complete core document,
// write it and return a handle for the run (not yet started).

#include <memory>
#include <string>
#include <vector>

#include "sbox/config.h"
#include "sbox/handle.h"
#include "sbox/tun.h"
#include "urlparse/urlparse.h"
#include "utils/error.h"

namespace sbox {

// The link-independent part: log level, the SOCKS and HTTP listeners on
// loopback and, when ports.Stats is set, the statistics controller.
Config BuildBaseConfig(const Ports& ports);

// The outbound a connect with this link would use, under tag.
Outbound OutboundOf(const urlparse::Link& link, const std::string& tag);

// The latency test's document: the controller on loopback with its secret and
// one outbound per server, nothing listening for traffic.
Config BuildLatencyConfig(int controllerPort, const std::string& secret, std::vector<Outbound> servers);

// With tun == nullptr the document is the proxy-mode one; otherwise the TUN
// overlay is applied before the document is written.
utils::Result<std::unique_ptr<Handle>> NewVlessTCP(const urlparse::Vless& link, const Ports& ports,
                                                   const TunOptions* tun = nullptr);
utils::Result<std::unique_ptr<Handle>> NewVlessWS(const urlparse::Vless& link, const Ports& ports,
                                                  const TunOptions* tun = nullptr);
utils::Result<std::unique_ptr<Handle>> NewVMessTCP(const urlparse::VMess& link, const Ports& ports,
                                                   const TunOptions* tun = nullptr);
utils::Result<std::unique_ptr<Handle>> NewVMessWS(const urlparse::VMess& link, const Ports& ports,
                                                  const TunOptions* tun = nullptr);

}  // namespace sbox
