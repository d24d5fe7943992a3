// The latest-release check against the release API.

#include <algorithm>

#include "net/http.h"
#include "settings/settings.h"
#include "updater/internal.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/strings.h"

namespace updater {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::unexpected<utils::Error> typeError(const std::string& key, const char* want) {
    return utils::fail("json: " + key + " is not " + want);
}

// Missing keys and nulls leave the zero value; a wrong type fails.
utils::Status readText(const Json& obj, const char* key, std::string& out) {
    // An absent key is a success that leaves out untouched, so the caller's initial value is what
    // counts as zero here.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(key, "a string");
    out = it->get<std::string>();
    return {};
}

utils::Status readBool(const Json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return typeError(key, "a boolean");
    out = it->get<bool>();
    return {};
}

utils::Status readInt64(const Json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    // The parser stores non-negative numbers as unsigned, so ordinary sizes take this branch. The
    // bound keeps the cast from wrapping: 9223372036854775807 passes, one more does not.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
        out = static_cast<int64_t>(it->get<uint64_t>());
        return {};
    }
    // is_number_integer is also true for unsigned values, hence the second test: it rejects those
    // too large for the branch above. Fractions such as 1.5 fail the first test, and -5 passes on
    // to be read as signed.
    if (!it->is_number_integer() || it->is_number_unsigned()) return typeError(key, "a 64-bit integer");
    out = it->get<int64_t>();
    return {};
}

utils::Result<githubAsset> decodeAsset(const Json& v) {
    if (!v.is_object()) return utils::fail("json: asset is not an object");
    githubAsset a;
    // The list runs all four reads before the loop looks at a result. The error reported is the
    // first in this order, and the partly filled asset is dropped.
    for (auto st : {readText(v, "name", a.Name), readText(v, "browser_download_url", a.URL),
                    readInt64(v, "size", a.Size), readText(v, "digest", a.Digest)})
        if (!st) return std::unexpected(st.error());
    return a;
}

// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr size_t maxReleaseDocument = 8 << 20;

std::string firstBytesTrimmed(const std::string& body, size_t n) { return utils::trimSpace(body.substr(0, n)); }

}  // namespace

utils::Result<githubRelease> decodeRelease(std::string_view body) {
    auto doc = utils::ParseJson(body);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return utils::fail("json: release is not an object");
    githubRelease r;
    for (auto st : {readText(*doc, "tag_name", r.TagName), readText(*doc, "html_url", r.HTMLURL),
                    readBool(*doc, "draft", r.Draft), readBool(*doc, "prerelease", r.Prerelease)})
        if (!st) return std::unexpected(st.error());
    auto assets = doc->find("assets");
    // A release without an asset list decodes to an empty one; the lack is reported later, when no
    // asset suits this platform.
    if (assets != doc->end() && !assets->is_null()) {
        if (!assets->is_array()) return typeError("assets", "an array");
        for (const auto& v : *assets) {
            auto a = decodeAsset(v);
            // One malformed asset fails the whole release, even if it is meant for another
            // platform.
            if (!a) return std::unexpected(a.error());
            r.Assets.push_back(std::move(*a));
        }
    }
    return r;
}

utils::Result<githubRelease> fetchLatestRelease(const utils::Context& ctx, const std::string& apiBase,
                                                const std::string& repo) {
    // The feed names the asset and its digest: one plain hop would let anyone
    // on the path choose the program. Plain http only to this machine's own
    // feed (a demo or a test that set it up), and then without redirects.
    const bool https = utils::toLower(apiBase.substr(0, 8)) == "https://";
    if (!https && !settings::IsLoopbackHTTP(apiBase))
        return utils::fail("query latest release: refusing a release feed that is not https: " + apiBase);
    net::Client client{.timeout = 20s, .httpsOnly = https};
    if (!https) client.maxRedirects = 0;
    net::Request req;
    req.url = utils::sprintf("%s/repos/%s/releases/latest", apiBase.c_str(), repo.c_str());
    req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Tunvora-Updater"}};
    // A refusal needs only its first 512 bytes; a release document is small.
    std::string body;
    auto resp = client.Stream(ctx, req, [&](const net::Response& head, std::string_view chunk) {
        size_t cap = head.statusCode == 200 ? maxReleaseDocument : 512;
        // Takes just what still fits: with 500 bytes held and a cap of 512, a chunk of 100 adds
        // 12. The min keeps the unsigned subtraction from wrapping. Once the cap is reached, the
        // return value stops the body.
        body.append(chunk.substr(0, cap - std::min(cap, body.size())));
        return body.size() < cap;
    });
    if (!resp) return utils::wrapErr("query latest release", resp.error());
    if (resp->statusCode != 200)
        return utils::fail(utils::sprintf("github api status %d: %s", resp->statusCode,
                                          firstBytesTrimmed(body, 512).c_str()));
    // The body is cut at the cap and cannot grow past it, so reaching it is the sign of a document
    // that may be incomplete. One of exactly 8388608 bytes is refused as well.
    if (body.size() >= maxReleaseDocument) return utils::fail("decode release response: document too large");
    auto rel = decodeRelease(body);
    if (!rel) return utils::wrapErr("decode release response", rel.error());
    TLOGF("[update] latest release api tag=%s assets=%lld", rel->TagName.c_str(),
          static_cast<long long>(rel->Assets.size()));
    return rel;
}

// Three outcomes: an error when the feed or its content is unusable, an empty value when there is
// nothing to offer, and otherwise the newer release with the asset for this platform.
utils::Result<std::optional<ReleaseInfo>> checkLatestAt(const utils::Context& ctx, const std::string& apiBase,
                                                        const std::string& current, const std::string& repo) {
    if (repo.empty()) return utils::fail("github repo is required");
    const Target t = BuildTarget();
    TLOGF("[update] checking latest release repo=%s current=%s os=%s arch=%s", repo.c_str(), current.c_str(),
          t.os.c_str(), t.arch.c_str());
    auto rel = fetchLatestRelease(ctx, apiBase, repo);
    if (!rel) return std::unexpected(rel.error());
    if (rel->Draft || rel->Prerelease) {
        TLOGF("[update] latest release skipped tag=%s draft=%s prerelease=%s", rel->TagName.c_str(),
              rel->Draft ? "true" : "false", rel->Prerelease ? "true" : "false");
        return std::nullopt;
    }
    // Equal counts as nothing new, and so does an older tag, so a feed that steps back does not
    // offer a downgrade.
    if (compareVersions(rel->TagName, current) <= 0) {
        TLOGF("[update] no newer release tag=%s current=%s", rel->TagName.c_str(), current.c_str());
        return std::nullopt;
    }
    // Asked after the version test, so a release lacking this platform is an error only when it is
    // newer than the running program.
    auto asset = selectAsset(rel->Assets, t);
    if (!asset)
        return utils::fail(utils::sprintf("no suitable release asset found for %s/%s", t.os.c_str(), t.arch.c_str()));
    TLOGF("[update] newer release found tag=%s asset=%s size=%lld", rel->TagName.c_str(), asset->Name.c_str(),
          static_cast<long long>(asset->Size));
    std::string signature;
    // The signature is the asset whose name is the chosen one plus ".sig", as "a.zip.sig" for
    // "a.zip". Without one the address stays empty: the release is still offered, and applyUpdate
    // refuses it after the download.
    for (const auto& a : rel->Assets)
        if (a.Name == asset->Name + ".sig") signature = a.URL;
    return ReleaseInfo{.TagName = rel->TagName,
                       .HTMLURL = rel->HTMLURL,
                       .Asset = {.Name = asset->Name,
                                 .URL = asset->URL,
                                 .Size = asset->Size,
                                 .Digest = asset->Digest,
                                 .SignatureURL = signature}};
}

utils::Result<std::optional<ReleaseInfo>> CheckLatest(const utils::Context& ctx, const std::string& current,
                                                      const std::string& repo) {
    // Uses the feed address from the settings; checkLatestAt takes it as a parameter so that a
    // caller can name another.
    return checkLatestAt(ctx, settings::Get().releaseAPI, current, repo);
}

}  // namespace updater
