#pragma once
// The updater's steps, one function each, for its own files and its tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.h"

namespace updater {

// --- Release check ---------------------------------------------------------

struct githubAsset {
    std::string Name;
    std::string URL;
    int64_t Size = 0;
    std::string Digest;
};

struct githubRelease {
    std::string TagName;
    std::string HTMLURL;
    bool Draft = false;
    bool Prerelease = false;
    std::vector<githubAsset> Assets;
};

// The words the asset choice is made for.
struct Target {
    std::string os;    // "windows", "linux"
    std::string arch;  // "amd64", "arm64", ...; empty when unknown
};
// This build's own: windows/amd64 on Windows, linux/<machine> on Linux.
Target BuildTarget();

utils::Result<githubRelease> decodeRelease(std::string_view body);
utils::Result<githubRelease> fetchLatestRelease(const utils::Context& ctx, const std::string& apiBase,
                                                const std::string& repo);
utils::Result<std::optional<ReleaseInfo>> checkLatestAt(const utils::Context& ctx, const std::string& apiBase,
                                                        const std::string& current, const std::string& repo);

// The score of an asset name for the target, or nothing when it is excluded.
std::optional<int> assetScore(std::string_view name, const Target& t);
std::optional<githubAsset> selectAsset(const std::vector<githubAsset>& assets, const Target& t);
bool hasConflictingOS(std::string_view lowerName, std::string_view os);
bool hasConflictingArch(std::string_view lowerName, std::string_view arch);

std::array<long long, 3> parseSemver(std::string_view v);
int compareVersions(std::string_view a, std::string_view b);

// --- Startup check -----------------------------------------------------------

struct AutoCheckConfig {
    std::string current;                          // the running version
    std::string defaultRepo;                      // when TUNVORA_GITHUB_REPO is empty
    std::string apiBase;                          // release API base address
    std::chrono::milliseconds delay{5000};        // before the check
    std::chrono::milliseconds checkLimit{30000};  // the whole check
};
AutoCheckConfig defaultAutoCheckConfig();
// The check itself, without the run-once guard.
std::optional<ReleaseInfo> runAutoUpdateCheck(const utils::Context& ctx, const AutoCheckConfig& cfg);

// --- Download and verification ---------------------------------------------

// A failed file operation's error; a full disk is tagged Failure::NoSpace.
utils::Error diskError(int errnum, const std::string& what);

struct DownloadResult {
    std::string finalURL;
    int64_t bytes = 0;
};
// Saves the address's body at dest. HTTPS only, redirects included (each is
// checked before it is followed); a body longer than maxBytes (when >= 0) is cut
// off and refused. onBytes sees the running total.
utils::Result<DownloadResult> downloadFile(const utils::Context& ctx, const std::string& url, const std::string& dest,
                                           int64_t maxBytes = -1, const std::function<void(int64_t)>& onBytes = {});
// Lower-case hexadecimal SHA-256 of a file.
utils::Result<std::string> fileSHA256(const std::string& path);
// The hexadecimal digest of a published "sha256:<hex>" value, lower-cased.
utils::Result<std::string> parseDigest(std::string_view published);

// Whether sig (the published text: standard Base64 of 64 bytes) is the
// release key's Ed25519 signature over the file's exact bytes. publicKey is
// standard Base64 of the 32-byte key. The error says which check failed.
utils::Status verifySignature(const std::string& path, std::string_view sig, const std::string& publicKey);
// Standard Base64 (padded); nothing when it is not.
std::optional<std::string> decodeBase64(std::string_view text);

// --- Extraction ----------------------------------------------------------------

struct archiveEntry {
    std::string Name;  // path inside the archive, or relative to the extraction folder
    uint32_t Mode = 0;
};
// Whether a (lower-cased) base name is a program for the target: "*.exe" on
// Windows, a name without extension elsewhere.
bool isProgramName(std::string_view lowerBase, const Target& t);
std::string pickArchiveEntry(const std::vector<archiveEntry>& entries, const Target& t = BuildTarget());

utils::Result<std::string> extractBinary(const std::string& assetPath, const std::string& folder);
utils::Result<std::string> extractFromZIP(const std::string& archive, const std::string& folder);
utils::Result<std::string> extractFrom7z(const std::string& archive, const std::string& folder);
utils::Result<std::string> find7zTool();
utils::Result<std::string> findExtractedBinary(const std::string& folder);

// --- Install -------------------------------------------------------------------

// The swap scripts. The new program is started with TUNVORA_UPDATE_MARKER
// naming a file it writes once it runs (ConfirmStarted); without that within
// 20 s the old program is put back and started with TUNVORA_UPDATE_RESTORED
// set to toVersion, the version that did not start.
// Windows: CRLF line ends, percent signs in the paths doubled.
std::string windowsUpdateScript(const std::string& target, const std::string& source, const std::string& toVersion = "");
// POSIX: the same once process pid has ended.
std::string posixUpdateScript(const std::string& target, const std::string& source, long pid,
                              const std::string& toVersion = "");
// Writes this platform's script to a new "tunvora-update-*" file in the
// temporary folder; returns its path.
utils::Result<std::string> writeUpdateScript(const std::string& target, const std::string& source,
                                             const std::string& toVersion = "");
// Refuses a program whose folder the user cannot change (installed by a package manager).
utils::Status checkInstallable(const std::string& program);
// Writes the script for target and starts it detached.
utils::Status startSwap(const std::string& target, const std::string& newProgram, const std::string& toVersion = "");

// What ApplyUpdate replaces and how it hands over; tests put their own here.
struct Installer {
    std::string program;  // the installed program; empty: the running executable
    std::function<utils::Status(const std::string& target, const std::string& newProgram)> handOver;  // empty: startSwap
    std::string publicKey;  // the release key (Base64); empty: the settings'
};
utils::Status applyUpdate(const utils::Context& ctx, const ReleaseInfo* release, const Installer& inst,
                          const ProgressFn& progress);

}  // namespace updater
