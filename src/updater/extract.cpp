// Taking the program out of the downloaded asset.

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "updater/internal.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Cuts at whichever of the two separators comes last, so "bin\tools/app.exe" gives "app.exe". A
// name without a separator comes back whole.
std::string baseName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// For a failed zip_open, which yields only a code and no handle to ask. The text is copied into a
// std::string first, because zip_error_fini may free the buffer it came from.
std::string zipError(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }  // read-only: nothing to write back
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Regular files under dir, as relative paths, in the order of a walk that
// visits each folder's entries sorted by name.
utils::Status walkSorted(const fs::path& root, const fs::path& dir, std::vector<archiveEntry>& out,
                         std::map<std::string, std::string>& full) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // On an error increment(ec) also ends the walk, so ec has to be read after the loop to tell a
    // failed scan from a finished one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return utils::wrapErr("scan extracted files", utils::Error(ec.message()));
    // The directory iterator promises no order; sorting gives pickArchiveEntry the same list for
    // the same files on each run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        // Looks at the entry itself, not at what a link points to, so a link to a folder is not
        // walked into and cannot lead out of root or round in a loop.
        auto st = e.symlink_status(ec);
        if (ec) return utils::wrapErr("scan extracted files", utils::Error(ec.message()));
        if (fs::is_directory(st)) {
            // The nested call appends to the same out and full, and its first error ends the whole
            // walk.
            if (auto r = walkSorted(root, e.path(), out, full); !r) return r;
            continue;
        }
        // A link could point anywhere: never a candidate.
        if (!fs::is_regular_file(st)) continue;
        // Relative to root, not dir, so a file two levels down is "sub/app". The generic form has
        // forward slashes on Windows too, as names in a zip do.
        std::string rel = utils::Utf8FromPath(e.path().lexically_relative(root).generic_u8string());
        // Mode holds permission bits only here, while extractFromZIP also passes the file type
        // bits.
        out.push_back({.Name = rel, .Mode = static_cast<uint32_t>(st.permissions())});
        // Lets findExtractedBinary get from the chosen relative name back to a path it can return.
        full[rel] = utils::Utf8FromPath(e.path());
    }
    return {};
}

}  // namespace

// The lower-cased suffix decides the route, so "App.ZIP" is read as a zip. Archives are tested
// before the bare program, which is returned where it lies: nothing is copied to folder in that
// case. Both archive routes collect candidates, let pickArchiveEntry choose one and return its
// path on disk.
utils::Result<std::string> extractBinary(const std::string& assetPath, const std::string& folder) {
    std::string base = baseName(assetPath);
    TLOGF("[update] extracting asset file=%s", base.c_str());
    std::string lower = utils::toLower(base);
    if (lower.ends_with(".zip")) return extractFromZIP(assetPath, folder);
    if (lower.ends_with(".7z")) return extractFrom7z(assetPath, folder);
    if (isProgramName(lower, BuildTarget())) return assetPath;
    return utils::fail("unsupported asset type: " + base);
}

// Reads the names first and then writes out the chosen entry alone, whereas extractFrom7z unpacks
// the whole archive before choosing.
utils::Result<std::string> extractFromZIP(const std::string& archive, const std::string& folder) {
    int code = 0;
    std::unique_ptr<zip_t, ZipClose> z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!z) return utils::wrapErr("open zip", utils::Error(zipError(code)));

    std::vector<archiveEntry> entries;
    // Runs parallel to entries: indexes[k] is the position of entries[k] in the zip. Skipped
    // entries make the two differ; with a folder at 0 and a file at 1, entries[0] belongs to index
    // 1. Both must be pushed together.
    std::vector<zip_uint64_t> indexes;
    zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || std::string_view(name).ends_with('/')) continue;
        zip_uint8_t os = 0;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &os, &attr);
        // Unix archives keep the file's st_mode in the upper 16 bits: 0x81ED0000 >> 16 is 0100755,
        // a regular file with rwxr-xr-x. For other systems the mode stays 0, meaning unknown, and
        // passes the type test below; a link's 0120777 does not.
        zip_uint32_t mode = os == ZIP_OPSYS_UNIX ? (attr >> 16) : 0;
        // Only a regular file can become the program: a symbolic link's "content" is its target's name.
        if ((mode & 0170000) != 0 && (mode & 0170000) != 0100000) {
            TLOGF("[update] zip entry skipped, not a regular file: %s", utils::quote(name).c_str());
            continue;
        }
        entries.push_back({.Name = name, .Mode = mode});
        indexes.push_back(static_cast<zip_uint64_t>(i));
    }

    std::string choice = pickArchiveEntry(entries);
    if (choice.empty()) return utils::fail("no executable candidate found in zip");
    TLOGF("[update] zip candidate=%s", choice.c_str());
    // If a name occurs twice in the zip, the first one is taken.
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Name == choice; });
    if (found == entries.end()) return utils::fail("selected zip entry not found");
    zip_uint64_t index = indexes[static_cast<size_t>(found - entries.begin())];

    // Declared after z and so destroyed before it: the entry is closed while its archive is still
    // open.
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z.get(), index, 0));
    if (!in) return utils::wrapErr("open zipped file", utils::Error(zip_strerror(z.get())));

    // The base name only: a path from the archive never reaches the disk.
    const fs::path outPath = utils::PathFromUtf8(folder) / utils::PathFromUtf8(baseName(choice));
    std::error_code ec;
    // Clears a file left at this name. The error is not read here; on POSIX the "x" below refuses
    // to open a name that still exists, and "e" keeps the descriptor from programs started later.
    fs::remove(outPath, ec);
#ifdef _WIN32
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(_wfopen(outPath.c_str(), L"wb"), std::fclose);
#else
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(outPath.c_str(), "wbxe"), std::fclose);
#endif
    if (!out) return utils::wrapErr("create extracted file", utils::Error(utils::errnoText(errno)));
    // A newly created file has no execute bit, so the mode is set outright; the one stored in the
    // archive plays no part.
    fs::permissions(outPath, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return utils::wrapErr("create extracted file", utils::Error(ec.message()));
    char buf[64 * 1024];
    for (;;) {
        // Gives the number of bytes read, 0 at the end and a negative value on failure. The fixed
        // buffer keeps memory use the same for an entry of any size.
        zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
        if (n < 0) {
            out.reset();
            return utils::wrapErr("write extracted file", utils::Error(zip_file_strerror(in.get())));
        }
        if (n == 0) break;
        if (std::fwrite(buf, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
            // Saved before the reset, as closing the file may overwrite errno.
            int err = errno;
            out.reset();
            return utils::wrapErr("write extracted file", utils::Error(utils::errnoText(err)));
        }
    }
    // Closing flushes what stdio still buffers, so a full disk may show up only here. release()
    // gives up ownership first; otherwise the deleter would close the file a second time.
    if (std::fclose(out.release()) != 0)
        return utils::wrapErr("close extracted file", utils::Error(utils::errnoText(errno)));
    return utils::Utf8FromPath(outPath);
}

// The first name found in this order wins.
utils::Result<std::string> find7zTool() {
    for (const char* name : {"7z", "7za", "7zr"})
        if (auto path = utils::LookPath(name)) return *path;
    return utils::fail("extracting .7z requires 7z/7za/7zr in PATH");
}

utils::Result<std::string> extractFrom7z(const std::string& archive, const std::string& folder) {
    auto tool = find7zTool();
    if (!tool) return std::unexpected(tool.error());
    TLOGF("[update] extracting 7z with tool=%s", tool->c_str());
    // "-y" answers the tool's questions, as nobody is there to do it, and "-o" takes its folder
    // without a space between.
    auto run = utils::RunCollect(*tool, {"x", "-y", "-o" + folder, archive});
    // Two failures meet here: the tool could not be run, so run holds an error, or it ran and
    // reported failure, so its status and output explain why.
    if (!run || !run->status.success()) {
        utils::Error why = run ? utils::Error(run->status.text()) : run.error();
        std::string output = run ? utils::trimSpace(run->output) : std::string();
        if (output.empty()) output = "no extractor output";
        return utils::fail(utils::Error::wrap("extract 7z archive", why).message() + " (" + output + ")");
    }
    return findExtractedBinary(folder);
}

// Each regular file under folder is a candidate, not just those the archive brought, so what else
// lies there can affect the choice.
utils::Result<std::string> findExtractedBinary(const std::string& folder) {
    std::vector<archiveEntry> entries;
    std::map<std::string, std::string> full;
    const fs::path root = utils::PathFromUtf8(folder);
    if (auto st = walkSorted(root, root, entries, full); !st) return std::unexpected(st.error());
    std::string choice = pickArchiveEntry(entries);
    if (choice.empty()) return utils::fail("no executable candidate found after 7z extraction");
    auto it = full.find(choice);
    if (it == full.end()) return utils::fail("selected extracted file missing");
    return it->second;
}

}  // namespace updater
