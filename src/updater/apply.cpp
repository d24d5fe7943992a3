// The startup check and applying a release, step by step.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "settings/settings.h"
#include "updater/internal.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/strings.h"
#include "version/version.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A signature's text is 88 characters; anything much longer is not one.
constexpr int64_t kMaxSignatureBytes = 1024;

// Unset and blank both come out as an empty string, so callers need a single empty() test; the
// null check keeps std::string from being built from a null pointer.
std::string envTrimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? utils::trimSpace(v) : std::string();
}

// Tagged with kind unless a step below already said more precisely what failed.
std::unexpected<utils::Error> failAs(Failure kind, utils::Error e) {
    // A full disk met while writing the asset arrives tagged NoSpace by diskError and keeps that
    // tag, although the caller passes Download.
    if (e.find<Failure>()) return std::unexpected(std::move(e));
    return std::unexpected(utils::Error::tagged(std::move(e), kind));
}
std::unexpected<utils::Error> failAs(Failure kind, std::string why) { return failAs(kind, utils::Error(std::move(why))); }

// A fresh "tunvora-update-<n>" folder of our own in the temporary folder.
utils::Result<std::string> makeTempDir() {
    std::random_device rd;
    const fs::path base = utils::PathFromUtf8(utils::TempDir());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path dir = base / ("tunvora-update-" + std::to_string(rd()));
        std::error_code ec;
        // True only when this call made the folder. A name already in use gives false without an
        // error, so the loop draws another number instead of sharing a folder it did not create.
        if (fs::create_directory(dir, ec)) {
            // replace drops the group and other bits that the default creation mode may have left.
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
            return utils::Utf8FromPath(dir);
        }
        if (ec == std::errc::no_space_on_device) return failAs(Failure::NoSpace, "create temp dir: " + ec.message());
        if (ec) return utils::wrapErr("create temp dir", utils::Error(ec.message()));
    }
    return utils::wrapErr("create temp dir", utils::Error("no free name"));
}

// The asset's name as a file name: its final path element.
utils::Result<std::string> assetFileName(const std::string& name) {
    // The name comes from the feed and is joined to the temporary folder, so both kinds of
    // separator are cut on every platform: "../../a.zip" becomes "a.zip". A name ending in a
    // separator leaves nothing and is refused, as are "." and "..", which would name a folder.
    size_t cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    if (base.empty() || base == "." || base == "..") return utils::fail("release asset name is not a file name: " + name);
    return base;
}

utils::Result<std::string> runningProgram() {
    auto exe = utils::ExecutablePath();
    if (!exe) return utils::wrapErr("resolve current executable", exe.error());
    // Normalised as text only: "." and ".." parts go, while symbolic links are not resolved by
    // this step.
    return utils::Utf8FromPath(utils::PathFromUtf8(*exe).lexically_normal());
}

void report(const ProgressFn& progress, Progress::Stage stage, int64_t done = 0, int64_t total = 0) {
    if (progress) progress({.stage = stage, .done = done, .total = total});
}

// Everything after the temporary folder exists; the caller removes it on failure.
utils::Status downloadVerifyInstall(const utils::Context& ctx, const ReleaseInfo& rel, const std::string& dir,
                                    const std::string& fileName, const std::string& wantDigest,
                                    const Installer& inst, const std::string& target, const ProgressFn& progress) {
    const std::string assetPath = utils::Utf8FromPath(utils::PathFromUtf8(dir) / utils::PathFromUtf8(fileName));
    // applyUpdate has already refused 0 and below. That matters here, because downloadFile takes a
    // negative limit to mean no limit.
    const int64_t size = rel.Asset.Size;
    report(progress, Progress::Stage::Downloading, 0, size);
    // The declared size doubles as the limit, so a longer body is stopped during the transfer; a
    // shorter one is caught by the comparison that follows.
    auto got = downloadFile(ctx, rel.Asset.URL, assetPath, size,
                            [&](int64_t n) { report(progress, Progress::Stage::Downloading, n, size); });
    if (!got) return failAs(Failure::Download, got.error());
    TLOGF("[update] asset downloaded path=%s", assetPath.c_str());

    report(progress, Progress::Stage::Verifying, got->bytes, size);
    if (got->bytes != size)
        return failAs(Failure::Download, utils::sprintf("verify download: got %lld bytes, the release declares %lld",
                                          static_cast<long long>(got->bytes), static_cast<long long>(size)));
    // Hashes the closed file on disk, the same one that is verified and extracted below, rather
    // than the bytes as they streamed in.
    auto digest = fileSHA256(assetPath);
    if (!digest) return utils::wrapErr("verify download", digest.error());
    // A plain comparison is enough: parseDigest has lower-cased the published value and cut its
    // prefix, and fileSHA256 writes lower-case hex.
    if (*digest != wantDigest)
        return failAs(Failure::NotGenuine, "verify download: sha256 " + *digest + " differs from the published " + wantDigest);
    TLOGF("[update] download verified sha256=%s", digest->c_str());

    // The feed vouches for size and digest; only the release key vouches for the bytes.
    if (rel.Asset.SignatureURL.empty())
        return failAs(Failure::NotGenuine, "verify signature: the release publishes no " + fileName + ".sig");
    const std::string sigPath = assetPath + ".sig";
    // Without a byte callback, so the progress shown stays at Verifying during this second
    // download.
    auto sig = downloadFile(ctx, rel.Asset.SignatureURL, sigPath, kMaxSignatureBytes);
    if (!sig) return failAs(Failure::Download, utils::Error::wrap("verify signature: download " + fileName + ".sig", sig.error()));
    std::string sigText;
    {
        std::ifstream in(utils::PathFromUtf8(sigPath), std::ios::binary);
        // Read as it stands; verifySignature trims the text, so a line break at the end of the
        // .sig file does no harm.
        sigText.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A key given with the installer takes precedence over the one in the settings.
    const std::string key = inst.publicKey.empty() ? settings::Get().releasePublicKey : inst.publicKey;
    if (auto ok = verifySignature(assetPath, sigText, key); !ok)
        return failAs(Failure::NotGenuine, utils::Error::wrap("verify signature: " + fileName, ok.error()));
    TLOG("[update] signature verified");

    // Extraction comes after both checks, so the archive is not unpacked before its digest and
    // signature have matched.
    report(progress, Progress::Stage::Extracting, size, size);
    auto program = extractBinary(assetPath, dir);
    if (!program) return std::unexpected(program.error());
    TLOGF("[update] binary extracted path=%s", program->c_str());
    std::error_code ec;
    // The extracted file may lack the execute bits it needs to be started, so the mode is set
    // outright, not added to.
    fs::permissions(utils::PathFromUtf8(*program), fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return utils::wrapErr("chmod update binary", utils::Error(ec.message()));

    report(progress, Progress::Stage::Installing, size, size);
    TLOG("[update] installing update");
    // A handOver given by the caller replaces the swap altogether. Either way its status becomes
    // the result of the whole attempt.
    return inst.handOver ? inst.handOver(target, *program) : startSwap(target, *program, rel.TagName);
}

}  // namespace

// Settles the target and the release's declared values first, then makes the temporary folder and
// leaves the rest to downloadVerifyInstall. From the moment the folder exists, each failure has to
// pass through the clean-up at the end.
utils::Status applyUpdate(const utils::Context& ctx, const ReleaseInfo* release, const Installer& inst,
                          const ProgressFn& progress) {
    if (!release) return utils::fail("release is nil");
    const ReleaseInfo& rel = *release;
    if (rel.Asset.URL.empty()) return utils::fail("release asset url is empty");
    TLOGF("[update] apply started tag=%s asset=%s", rel.TagName.c_str(), rel.Asset.Name.c_str());

    // Refusals that need no download come first.
    std::string target = inst.program;
    if (target.empty()) {
        auto exe = runningProgram();
        if (!exe) return std::unexpected(exe.error());
        target = *exe;
    }
    // Asked before the download, so a program that cannot be replaced costs no traffic.
    if (auto st = checkInstallable(target); !st) return failAs(Failure::NotInstallable, st.error());
    if (rel.Asset.Size <= 0) return utils::fail("verify download: the release declares no size for its asset");
    auto wantDigest = parseDigest(rel.Asset.Digest);
    if (!wantDigest) return utils::wrapErr("verify download", wantDigest.error());
    auto fileName = assetFileName(rel.Asset.Name);
    if (!fileName) return std::unexpected(fileName.error());

    auto dir = makeTempDir();
    if (!dir) return std::unexpected(dir.error());
    TLOGF("[update] temp dir created path=%s", dir->c_str());
    auto st = downloadVerifyInstall(ctx, rel, *dir, *fileName, *wantDigest, inst, target, progress);
    // Only a failure removes the folder. After a success it stays, since the path of the extracted
    // program has been handed on.
    if (!st) {
        // Nothing of a failed attempt is worth keeping.
        std::error_code ec;
        // The error code is ignored so that a failed clean-up does not hide why the update itself
        // failed.
        fs::remove_all(utils::PathFromUtf8(*dir), ec);
    }
    return st;
}

utils::Status ApplyUpdate(const utils::Context& ctx, const ReleaseInfo* release, const ProgressFn& progress) {
    return applyUpdate(ctx, release, Installer{}, progress);
}

// Errors that no step tagged count as Other, for example a release whose digest is missing or
// malformed.
Failure FailureOf(const utils::Error& e) {
    const Failure* kind = e.find<Failure>();
    return kind ? *kind : Failure::Other;
}

utils::Status RunAutoUpdate(const utils::Context& ctx, const ReleaseInfo& release, const ProgressFn& progress,
                            const std::function<void()>& quit) {
    // The asset and its signature may each take the 300 s of downloadFile, together exactly these
    // ten minutes. The limit reaches just the downloads: hashing, extraction and the swap are not
    // given the context.
    auto st = ApplyUpdate(ctx.withTimeout(10min), &release, progress);
    // After a failure quit is not called and the program goes on running.
    if (st && quit) quit();
    return st;
}

// No digest or signature is checked at this point, so the caller answers for newProgram. Unlike
// applyUpdate, it passes no release tag to startSwap.
utils::Status installAndRestart(const std::string& newProgram) {
    auto target = runningProgram();
    if (!target) return std::unexpected(target.error());
    return startSwap(*target, newProgram);
}

// The repository in the settings wins over the built-in one. Fields not named here keep the
// defaults of AutoCheckConfig.
AutoCheckConfig defaultAutoCheckConfig() {
    const auto& s = settings::Get();
    return {.current = std::string(version::Current),
            .defaultRepo = s.releaseRepo.empty() ? std::string(version::GitHubRepo) : s.releaseRepo,
            .apiBase = s.releaseAPI};
}

// An empty result covers a disabled check, a development build, an ended context, a failed check
// and an up-to-date program alike; the log tells most of them apart, the caller cannot.
std::optional<ReleaseInfo> runAutoUpdateCheck(const utils::Context& ctx, const AutoCheckConfig& cfg) {
    // Just "0", with or without spaces around it, turns the check off; "false" or "no" leaves it
    // on.
    if (envTrimmed("TUNVORA_AUTO_UPDATE") == "0") {
        TLOG("[update] auto-update check is disabled by TUNVORA_AUTO_UPDATE=0");
        return std::nullopt;
    }
    const std::string current = utils::trimSpace(cfg.current);
    if (current.empty() || utils::equalFold(current, "dev") || utils::equalFold(current, "devel")) {
        TLOGF("[update] skip check for development build version=\"%s\"", current.c_str());
        return std::nullopt;
    }
    // The switch and the development build are settled first, so neither waits out the delay.
    // checkLimit starts to run after it.
    if (ctx.waitFor(cfg.delay)) return std::nullopt;
    std::string repo = envTrimmed("TUNVORA_GITHUB_REPO");
    // It becomes part of the feed's path: held to the settings' rule.
    if (!repo.empty() && !settings::ValidRepo(repo)) {
        TLOGF("[update] TUNVORA_GITHUB_REPO is not owner/name, using %s", cfg.defaultRepo.c_str());
        repo.clear();
    }
    // Reached with an empty name both when the variable is unset and when its value was rejected,
    // so a typing error falls back to the default instead of ending the check.
    if (repo.empty()) repo = cfg.defaultRepo;
    auto found = checkLatestAt(ctx.withTimeout(cfg.checkLimit), cfg.apiBase, current, repo);
    if (!found) {
        TLOGF("[update] check failed: %s", found.error().message().c_str());
        return std::nullopt;
    }
    // The outer result held no error; an empty inner value means that there is nothing newer to
    // offer.
    if (!*found) {
        TLOGF("[update] current version %s is up to date", current.c_str());
        return std::nullopt;
    }
    const ReleaseInfo& rel = **found;
    TLOGF("[update] newer version available: current=%s latest=%s asset=%s", current.c_str(), rel.TagName.c_str(),
          rel.Asset.Name.c_str());
    return rel;
}

std::optional<ReleaseInfo> AutoUpdateCheck(const utils::Context& ctx) {
    static std::atomic<bool> autoUpdateOnce{false};
    // exchange lets exactly one caller through even when several threads arrive together. The turn
    // is used up whatever the outcome, so a failed check is not repeated in this process.
    if (autoUpdateOnce.exchange(true)) return std::nullopt;
    return runAutoUpdateCheck(ctx, defaultAutoCheckConfig());
}

namespace {

// Read once: a child we start never sees it.
std::string takeEnv(const char* name) {
    const char* v = std::getenv(name);
    // Copied before the variable is cleared, because the pointer from getenv may not survive the
    // change.
    std::string out = v ? v : "";
#ifdef _WIN32
    // On Windows an empty value removes the variable.
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
    return out;
}

}  // namespace

std::optional<std::string> ConfirmStarted() {
    // Taken before the marker is looked at, so the variable is cleared even on a start that has no
    // marker.
    std::string installed = takeEnv("TUNVORA_UPDATE_VERSION");
    if (std::string marker = takeEnv("TUNVORA_UPDATE_MARKER"); !marker.empty()) {
        auto st = utils::WriteNewFile(marker, "started\n", fs::perms::owner_read | fs::perms::owner_write);
        if (st) TLOG("[update] started after an update: the swap is confirmed");
        else TLOGF("[WARN] update: confirm the start: %s", st.error().message().c_str());
        // The version is returned even if the marker could not be written: this start still
        // follows an update. Without a version variable the built-in one stands in.
        return installed.empty() ? std::string(version::Current) : installed;
    }
    auto exe = runningProgram();
    if (!exe) return std::nullopt;
    // Reached only without a marker, so a start that confirms an update leaves these files alone.
    // The suffix is added to the full name: "tunvora" gives "tunvora.old" and "tunvora.new" beside
    // it.
    for (const char* left : {".old", ".new"}) {
        fs::path p = utils::PathFromUtf8(*exe + left);
        std::error_code ec;
        // symlink_status does not follow links, so a link or a folder of that name is kept; a
        // missing file is skipped here too.
        if (!fs::is_regular_file(fs::symlink_status(p, ec))) continue;
        if (fs::remove(p, ec)) TLOGF("[update] removed %s, left by an interrupted update", utils::Utf8FromPath(p).c_str());
    }
    return std::nullopt;
}

std::optional<std::string> RestoredFrom() {
    // The variable is read and cleared on the first call and the value kept. The first call
    // returns it and later ones return nothing. asked is a plain bool, so the calls belong on one
    // thread.
    static std::string restored = takeEnv("TUNVORA_UPDATE_RESTORED");
    static bool asked = false;
    if (asked || restored.empty()) return std::nullopt;
    asked = true;
    return restored;
}

}  // namespace updater
