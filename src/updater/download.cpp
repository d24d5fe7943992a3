// Fetching the asset over HTTPS only, and its digest.

#include <openssl/evp.h>

#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "net/http.h"
#include "updater/internal.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/strings.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int maxRedirects = 10;

struct FileClose {
    // The result of fclose is lost here, so DownloadSink::finish closes a written file by hand to
    // learn of late write errors.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

File openFile(const std::string& path, bool write) {
#ifdef _WIN32
    // The wide call takes names that the narrow code page could not express.
    return File(_wfopen(utils::PathFromUtf8(path).c_str(), write ? L"wb" : L"rb"));
#else
    // The "e" closes the file on exec, so a program started meanwhile does not inherit it.
    return File(std::fopen(path.c_str(), write ? "wbe" : "rbe"));
#endif
}

bool isHTTPS(const std::string& url) { return utils::toLower(url.substr(0, 8)) == "https://"; }

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// A Location may be relative: from /a/b, "c" leads to /a/c and "/c" to /c. A full address replaces
// the base, scheme included, which is why downloadFile tests each hop again.
std::string resolve(const std::string& base, const std::string& location) {
    QUrl next = QUrl(QString::fromStdString(base)).resolved(QUrl(QString::fromStdString(location)));
    return next.toString(QUrl::FullyEncoded).toStdString();
}

void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(utils::PathFromUtf8(path), ec);
}

// Where the body of one response goes: the destination for a 200 (within
// maxBytes), the start of the body for a refusal; a redirect's is not read.
class DownloadSink {
public:
    DownloadSink(std::string dest, int64_t maxBytes, const std::function<void(int64_t)>& onBytes)
        : dest_(std::move(dest)), maxBytes_(maxBytes), onBytes_(onBytes) {}

    // False stops the body.
    bool accept(const net::Response& head, std::string_view chunk, const std::string& address) {
        if (head.statusCode != 200) {
            if (isRedirect(head.statusCode)) return false;
            // Keeps 512 bytes at most: with 500 held, 12 more are taken, and the full buffer then
            // stops the body.
            refusal_.append(chunk.substr(0, 512 - std::min<size_t>(512, refusal_.size())));
            return refusal_.size() < 512;
        }
        // The file is opened at the first chunk of a 200, so a redirect or a refusal does not
        // create it.
        if (!out_) {
            TLOGF("[update] downloading asset url=%s", address.c_str());
            if (!open()) return false;
        }
        // Tested before writing, so the file does not grow past the limit: with 1000 of 1024 bytes
        // written, a chunk of 100 is turned away whole. A negative maxBytes switches the limit
        // off.
        if (maxBytes_ >= 0 && written_ + static_cast<int64_t>(chunk.size()) > maxBytes_) {
            tooLong_ = true;
            return false;
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), out_.get()) != chunk.size()) {
            // Saved at once, as later calls may change errno. finish turns it into the message and
            // the tag.
            writeErr_ = errno;
            return false;
        }
        written_ += static_cast<int64_t>(chunk.size());
        if (onBytes_) onBytes_(written_);
        return true;
    }

    // The first 512 bytes of a refusal's body.
    const std::string& refusal() const { return refusal_; }

    // Once a 200 has ended: the file whole, or why not (and nothing left behind).
    utils::Result<int64_t> finish() {
        // Without a chunk accept never opened the file, so an empty one is made now. If opening
        // had already failed, openErr_ prevents a second try.
        if (!out_ && !openErr_) open();  // an empty body
        if (openErr_) return utils::fail(diskError(openErr_, "open download destination"));
        if (writeErr_) return failed(diskError(writeErr_, "write downloaded file"));
        if (tooLong_)
            return failed(utils::sprintf("downloaded file is longer than the declared %lld bytes",
                                         static_cast<long long>(maxBytes_)));
        // Buffered bytes may reach the disk only on closing, so a full disk can first show here.
        // release() gives up ownership, which keeps the deleter from closing the file twice.
        if (std::fclose(out_.release()) != 0) return failed(diskError(errno, "write downloaded file"));
        std::error_code ec;
        fs::permissions(utils::PathFromUtf8(dest_), fs::perms(0644), ec);
        return written_;
    }

    void discard() {
        // Closed before it is removed, because Windows does not delete a file that is held open
        // this way.
        out_.reset();
        removeFile(dest_);
    }

private:
    bool open() {
        out_ = openFile(dest_, true);
        if (!out_) openErr_ = errno;
        return bool(out_);
    }

    std::unexpected<utils::Error> failed(std::string why) { return failed(utils::Error(std::move(why))); }
    std::unexpected<utils::Error> failed(utils::Error why) {
        discard();
        return utils::fail(std::move(why));
    }

    std::string dest_;
    int64_t maxBytes_;
    // A reference, not a copy: the callback passed in has to outlive the sink.
    const std::function<void(int64_t)>& onBytes_;
    File out_;
    std::string refusal_;
    int64_t written_ = 0;
    bool tooLong_ = false;
    int openErr_ = 0, writeErr_ = 0;
};

}  // namespace

// A full disk and, where the platform knows it, a used-up quota are tagged NoSpace, which failAs
// then preserves. Other errors stay untagged for the caller to classify.
utils::Error diskError(int errnum, const std::string& what) {
    utils::Error e(what + ": " + utils::errnoText(errnum));
#ifdef EDQUOT
    if (errnum == EDQUOT) return utils::Error::tagged(std::move(e), Failure::NoSpace);
#endif
    return errnum == ENOSPC ? utils::Error::tagged(std::move(e), Failure::NoSpace) : e;
}

utils::Result<DownloadResult> downloadFile(const utils::Context& parent, const std::string& url,
                                           const std::string& dest, int64_t maxBytes,
                                           const std::function<void(int64_t)>& onBytes) {
    // One limit for the whole request: connection, redirects and body.
    const utils::Context ctx = parent.withTimeout(300s);
    // The client follows no redirects itself; the loop below does, so each new address is held to
    // https before it is requested.
    const net::Client client{.timeout = 300s, .maxRedirects = 0, .httpsOnly = true};
    std::string address = url;
    for (int hop = 0;; ++hop) {
        if (!isHTTPS(address)) return utils::fail("refusing a download address that is not https: " + address);
        net::Request req{.url = address, .headers = {{"User-Agent", "Tunvora-Updater"}}};
        // A new sink for each hop, so no count, error or refusal text carries over from the
        // previous response.
        DownloadSink sink(dest, maxBytes, onBytes);
        auto resp = client.Stream(ctx, req, [&](const net::Response& head, std::string_view chunk) {
            return sink.accept(head, chunk, address);
        });
        if (!resp) {
            sink.discard();
            return utils::wrapErr("download update", resp.error());
        }
        if (isRedirect(resp->statusCode)) {
            // A redirect without a Location cannot be followed and falls through to the status
            // error below.
            auto location = net::HeaderValue(resp->headers, "Location");
            if (location && !location->empty()) {
                // hop starts at 0, so the tenth redirect gives 10 > 10 and is followed, while the
                // eleventh gives 11 > 10 and ends the download.
                if (hop + 1 > maxRedirects) return utils::fail("download update: stopped after 10 redirects");
                address = resolve(address, *location);
                continue;
            }
        }
        if (resp->statusCode != 200) {
            // Discarding closes and removes the file but keeps the refusal text, which the message
            // still needs.
            sink.discard();
            return utils::fail(utils::sprintf("download status %d: %s", resp->statusCode,
                                              utils::trimSpace(sink.refusal()).c_str()));
        }
        auto written = sink.finish();
        if (!written) return utils::fail(written.error());
        return DownloadResult{.finalURL = address, .bytes = *written};
    }
}

utils::Result<std::string> fileSHA256(const std::string& path) {
    File f = openFile(path, false);
    if (!f) return utils::fail("open " + path + ": " + utils::errnoText(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return utils::fail("sha256: cannot start");
    char buf[64 * 1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(md.get(), buf, n);
    // fread returns 0 both at the end and on a read error; without this test a partly read file
    // would yield a digest.
    if (std::ferror(f.get())) return utils::fail("read " + path + ": " + utils::errnoText(errno));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

utils::Result<std::string> parseDigest(std::string_view published) {
    if (published.empty()) return utils::fail("release asset has no sha256 digest");
    std::string d = utils::toLower(utils::trimSpace(published));
    // "sha256:" has 7 characters, so a valid value has 71. The text was lower-cased before, so
    // upper-case digests are accepted and come out in the form fileSHA256 produces.
    if (!d.starts_with("sha256:") || d.size() != 7 + 64 ||
        d.find_first_not_of("0123456789abcdef", 7) != std::string::npos)
        return utils::fail("release asset digest is not sha256:<64 hex digits>: " + std::string(published));
    return d.substr(7);
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string_view::npos)
        return std::nullopt;
    // "abc=" has one padding character, and its first "=" at 3 is not below 4 - 1, so it passes.
    // "ab=c" has none at the end, and 2 is below 4, so it is refused.
    size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // "=" only as padding at the very end.
    if (text.find('=') < text.size() - pad) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: 44 characters with one "=" give 33, and
    // cutting one leaves a 32-byte key. An 88-character signature gives 66, less 2 is 64.
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Both texts are decoded and their lengths checked before the file is opened, so a malformed key
// or signature is reported as such and not as a mismatch.
utils::Status verifySignature(const std::string& path, std::string_view sig, const std::string& publicKey) {
    auto key = decodeBase64(utils::trimSpace(publicKey));
    if (!key || key->size() != 32) return utils::fail("the release key is not Base64 of 32 bytes");
    auto raw = decodeBase64(utils::trimSpace(sig));
    if (!raw || raw->size() != 64) return utils::fail("not a Base64 Ed25519 signature");
    // Ed25519 signs the message whole: the asset is read into memory once.
    std::string data;
    {
        File f = openFile(path, false);
        if (!f) return utils::fail("open " + path + ": " + utils::errnoText(errno));
        char buf[64 * 1024];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) data.append(buf, n);
        if (std::ferror(f.get())) return utils::fail("read " + path + ": " + utils::errnoText(errno));
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // data goes to the one-shot EVP_DigestVerify instead of being fed in pieces.
    if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return utils::fail("ed25519: cannot start");
    int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so testing for
    // non-zero would accept a failure.
    if (ok != 1) return utils::fail("not signed by the release key");
    return {};
}

}  // namespace updater
