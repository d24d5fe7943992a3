#pragma once
// Builders that turn a parsed share link into a complete core document,
// write it and return a handle for the run (not yet started).

#include <memory>

#include "sbox/config.h"
#include "sbox/handle.h"
#include "sbox/tun.h"
#include "urlparse/urlparse.h"
#include "utils/error.h"

namespace sbox {

// The link-independent part: log level, the SOCKS and HTTP listeners on
// loopback and, when ports.Stats is set, the statistics controller.
Config BuildBaseConfig(const Ports& ports);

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
