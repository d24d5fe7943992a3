#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "assets/assets.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/strings.h"

namespace assets {
namespace {

namespace fs = std::filesystem;
using Digest = std::array<unsigned char, 32>;

constexpr auto kExecPerms = fs::perms(0755);

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    Digest final() {
        Digest d{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
        return d;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

Digest digestOf(std::string_view content) {
    Sha256 h;
    h.update(content.data(), content.size());
    return h.final();
}

std::string hex16(const Digest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 8; ++i) {
        out += kHex[d[i] >> 4];
        out += kHex[d[i] & 15];
    }
    return out;
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Anyone who can write the cache folder could plant a file of the right size,
// so a cached executable is reused only when its bytes are the payload's.
bool holdsPayload(const fs::path& path, size_t size, const Digest& want) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != size || ec) return false;
    File f(std::fopen(path.string().c_str(), "rb"));
    if (!f) return false;
    Sha256 h;
    std::vector<char> buf(1 << 20);
    size_t total = 0;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f.get())) {
        h.update(buf.data(), n);
        total += n;
    }
    return !std::ferror(f.get()) && total == size && h.final() == want;
}

// "<stem>-<n><ext>": where a busy old file cannot be replaced.
fs::path freshName(const fs::path& target, std::string_view stem, std::string_view ext, int n) {
    return target.parent_path() / utils::sprintf("%.*s-%d%.*s", int(stem.size()), stem.data(), n, int(ext.size()),
                                                 ext.data());
}

utils::Result<std::string> writeOnce(std::string_view stem, std::string_view ext, std::string_view content,
                                     const Digest& want) {
    const fs::path dir = CacheBinDir();
    if (auto ok = utils::MakeDirs(dir.string()); !ok) return std::unexpected(ok.error());

    const fs::path target = dir / (std::string(stem) + std::string(ext));
    if (holdsPayload(target, content.size(), want)) return target.string();

    fs::path tmp = target;
    tmp += ".tmp";
    // A stale temporary (or something planted under its name) is removed, never written through.
    if (auto ok = utils::WriteNewFile(tmp.string(), content, kExecPerms); !ok) return std::unexpected(ok.error());

    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (!ec) return target.string();

    // The old file is in the way (on Windows: a core still running from it).
    // Leave it and use the first free or matching name beside it.
    std::error_code ec2;
    if (fs::exists(target, ec2)) {
        for (int n = 1; n <= 9; ++n) {
            const fs::path alt = freshName(target, stem, ext, n);
            if (holdsPayload(alt, content.size(), want)) {
                fs::remove(tmp, ec2);
                return alt.string();
            }
            fs::rename(tmp, alt, ec2);
            if (!ec2) return alt.string();
        }
    }
    fs::remove(tmp, ec2);
    return utils::fail(utils::sprintf("rename %s %s: %s", tmp.string().c_str(), target.string().c_str(),
                                      ec.message().c_str()));
}

}  // namespace

std::string CacheBinDir() {
    // Without a cache directory the folder is relative to the working directory.
    auto cache = utils::UserCacheDir();
    return (fs::path(cache ? *cache : std::string()) / "Tunvora" / "bin").string();
}

utils::Result<std::string> writeOnceVersioned(std::string_view base, std::string_view ext, std::string_view content) {
    if (content.empty()) {
        return utils::fail(utils::sprintf("no embedded %.*s%.*s", int(base.size()), base.data(), int(ext.size()),
                                          ext.data()));
    }
    // The whole payload is hashed on every call: it names the file and vets what is there.
    const Digest digest = digestOf(content);
    return writeOnce(std::string(base) + "-" + hex16(digest), ext, content, digest);
}

utils::Result<std::string> writeOnceNamed(std::string_view name, std::string_view content) {
    if (content.empty()) return utils::fail(utils::sprintf("no embedded %.*s", int(name.size()), name.data()));
    // Split "wintun.dll" so a fresh name beside a busy file keeps the extension.
    const fs::path p(name);
    const std::string ext = p.has_stem() && p.stem() != p ? p.extension().string() : std::string();
    return writeOnce(name.substr(0, name.size() - ext.size()), ext, content, digestOf(content));
}

}  // namespace assets
