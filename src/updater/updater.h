#pragma once
// Self-update: find a newer release, then download, verify, unpack and
// install it, handing the file swap to a script that outlives this process.
//
// The window shell drives it without the package touching any widget:
//
//   // background task, started once the window is up
//   if (auto rel = updater::AutoUpdateCheck(appCtx))
//       post to the UI thread: ask with Tr("update.dialog.title") and
//       Tr("update.dialog.body") (its %s = rel->TagName), yes/no buttons;
//   // on yes (UI thread): show the progress dialog, then on a background task
//   auto st = updater::RunAutoUpdate(appCtx, *rel, onProgress, quitApp);
//       back on the UI thread: hide the progress dialog; on error show
//       Tr("update.error.prefix") + ": " + st.error().message() in the error dialog.
//
// Every call below blocks; run them off the UI thread. Callbacks are called
// on the calling thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/context.h"
#include "utils/error.h"

namespace updater {

struct ReleaseAsset {
    std::string Name;
    std::string URL;
    int64_t Size = 0;
    std::string Digest;  // as published: "sha256:<hex>", or empty
    // The detached Ed25519 signature published beside it ("<Name>.sig"), or empty.
    std::string SignatureURL;

    bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseInfo {
    std::string TagName;
    std::string HTMLURL;
    ReleaseAsset Asset;
};

// The latest release of repo when it is newer than current and has an asset
// for this build; nothing when there is nothing to do. Asks the release API
// named by the settings ("release.api").
utils::Result<std::optional<ReleaseInfo>> CheckLatest(const utils::Context& ctx, const std::string& current,
                                                      const std::string& repo);

// The startup check without its dialog. At most once per process (later calls
// return nothing at once); skipped when TUNVORA_AUTO_UPDATE is "0" or this is a
// development version; waits 5 s on ctx, then checks TUNVORA_GITHUB_REPO (or
// the configured repository) under a 30 s limit. Failures are only logged.
// Returns the release to offer the user.
std::optional<ReleaseInfo> AutoUpdateCheck(const utils::Context& ctx);

struct Progress {
    enum class Stage { Downloading, Verifying, Extracting, Installing };
    Stage stage = Stage::Downloading;
    int64_t done = 0;   // bytes so far while downloading
    int64_t total = 0;  // the asset's declared size
};
using ProgressFn = std::function<void(const Progress&)>;

// Downloads the release's asset, verifies it (HTTPS all the way, declared
// size, published SHA-256 digest, and its signature by the release key before
// anything is unpacked), takes the program out and starts the swap
// script. On success the caller must quit; on failure nothing was changed.
// A program in a folder the user cannot write (a package manager's
// installation) is refused before anything is downloaded.
utils::Status ApplyUpdate(const utils::Context& ctx, const ReleaseInfo* release, const ProgressFn& progress = {});

// What stopped ApplyUpdate, in the terms the user is told; carried on its error.
enum class Failure {
    Download,        // the asset or its signature did not arrive whole
    NotGenuine,      // digest or signature do not vouch for the bytes
    NoSpace,         // the disk is full
    NotInstallable,  // this copy cannot replace itself (a package manager's)
    Other,
};
Failure FailureOf(const utils::Error& e);

// ApplyUpdate under the 10-minute limit; calls quit after a successful install
// (the shell's normal quit path, posted to its UI thread).
utils::Status RunAutoUpdate(const utils::Context& ctx, const ReleaseInfo& release, const ProgressFn& progress,
                            const std::function<void()>& quit);

// At the start of the program, once its event loop runs: tells the swap
// script that put this program in place that it started, or, on an ordinary
// start, removes what an interrupted swap left beside the program. When this
// start is the one an update put in place: the version it installed.
std::optional<std::string> ConfirmStarted();
// The version an update installed that did not start, when this start is the
// old program put back (asked once).
std::optional<std::string> RestoredFrom();

// Writes the swap script for the running executable and starts it detached.
utils::Status installAndRestart(const std::string& newProgram);

}  // namespace updater
