#pragma once
// Creating a new file that nobody else can read, under a random name.

#include <string>
#include <string_view>

#include "utils/error.h"

namespace sbox {

// Creates <dir>/<prefix><random><suffix> (never an existing file), readable
// and writable by the owner only, and writes data to it. A file that cannot be
// written completely is removed again. Returns the full path.
utils::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::string_view data);

}  // namespace sbox
