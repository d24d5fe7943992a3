/*
 * Keeps a small file in the user's state folder that marks a kill-switch block as possibly in
 * place. The file holds a boot id (a fixed word on Windows), and a later look compares it with the
 * current one: a match means the block may still hold, a mismatch deletes the file. Lifting the
 * block runs the core's own command, through pkexec when elevation is asked for.
 */
#include "engine/killswitch.h"

#include <filesystem>
#include <fstream>

#include "sbox/handle.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace engine {
namespace {

std::string bootID() {
#ifdef _WIN32
    return "windows";
#else
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(f, id);
    return utils::trimSpace(id);
#endif
}

}  // namespace

std::string blockNotePath() {
    auto dir = utils::UserStateDir();
    return dir ? (std::filesystem::path(*dir) / "kill-switch").string() : std::string();
}

// Best effort: without a state folder nothing is written, and a failed write is only logged, so
// the caller goes on either way.
void NoteBlock() {
    std::string path = blockNotePath();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (auto st = utils::ReplaceFile(path, bootID() + "\n",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !st)
        TLOGF("[WARN] kill switch note: %s", st.error().message().c_str());
}

void ClearBlockNote() {
    std::string path = blockNotePath();
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
}

bool BlockLeftBehind() {
    std::string path = blockNotePath();
    if (path.empty()) return false;
    std::ifstream f(path);
    if (!f) return false;
    std::string id;
    std::getline(f, id);
    if (utils::trimSpace(id) == bootID()) return true;
    // The machine started again since: the block went with it.
    ClearBlockNote();
    return false;
}

utils::Status Unblock(const utils::Context& ctx, bool elevate) {
    // The core that set the block: ours, never a program from the user's PATH.
    auto core = sbox::elevatedCorePath();
    if (!core) return std::unexpected(core.error());
    auto r = elevate ? utils::RunCollect("pkexec", {*core, "unblock"}, ctx) : utils::RunCollect(*core, {"unblock"}, ctx);
    if (!r) return std::unexpected(r.error());
    // A core that ran but reported failure leaves the note in place, so BlockLeftBehind() can
    // still report the block.
    if (!r->status.success()) {
        std::string out = utils::trimSpace(r->output);
        return utils::fail("unblock: " + r->status.text() + (out.empty() ? "" : ": " + utils::excerpt(out, 300)));
    }
    ClearBlockNote();
    return {};
}

}  // namespace engine
