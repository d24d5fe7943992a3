#pragma once
// The VLESS client's reading side over an established transport.

#include <memory>

#include "stream.h"

namespace core {

// Strips the response header (version 0, addons) from the first bytes the
// server sends; everything after it is handed up unchanged.
std::unique_ptr<Stream> NewVlessResponseStream(std::unique_ptr<Stream> inner);

}  // namespace core
