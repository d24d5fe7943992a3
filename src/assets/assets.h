#pragma once
// The payloads the executable carries: interface images, fonts, and the
// executables written to the cache folder when they are needed.

#include <string>
#include <string_view>

#include "utils/error.h"

namespace assets {

// Image bytes by exact name ("img/app.png", aliases included);
// else "asset not found: <name>".
utils::Result<std::string> GetAsset(std::string_view name);

// A named resource (the GUI turns it into pixmaps and icons). The name is the
// requested one, also for an alias.
struct Resource {
    std::string name;
    std::string bytes;
};
utils::Result<Resource> GetResource(std::string_view name);

// Font file by exact upper-case key ("IRANYEKAN-BOLD"); else "font not found: <name>".
utils::Result<std::string> GetFont(std::string_view key);

// The same bytes as GetAsset / GetFont without a copy: they are part of the
// executable image and stay valid for the life of the process.
utils::Result<std::string_view> AssetView(std::string_view name);
utils::Result<std::string_view> FontView(std::string_view key);

// Executable payloads; empty when the build carries none.
std::string_view CorePayload();    // the proxy core (tunvora-core)
std::string_view MihomoPayload();  // never shipped on this platform: empty
std::string_view WintunPayload();  // Windows only: empty elsewhere

// The cache folder for executables: <user cache>/Tunvora/bin.
std::string CacheBinDir();

// Writes content once as <base>-<16 hex of SHA-256><ext> in the cache folder.
utils::Result<std::string> writeOnceVersioned(std::string_view base, std::string_view ext, std::string_view content);
// Writes content once under a fixed file name in the cache folder.
utils::Result<std::string> writeOnceNamed(std::string_view name, std::string_view content);

}  // namespace assets
