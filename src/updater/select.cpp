// Versions, and which file of a release (or of an archive) suits this build.

#include <charconv>

#include "updater/internal.h"
#include "utils/strings.h"

namespace updater {
namespace {

std::string_view baseName(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool windows(const Target& t) { return t.os == "windows"; }

// The extension of a base name in the sense of the ending rules: the text after
// the last dot, unless that text is a version number's tail ("1.2.0") or a
// word run ("tunvora-1.2-linux-amd64").
std::string_view extension(std::string_view base) {
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = base.substr(dot + 1);
    bool digits = !ext.empty() && ext.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits || ext.find_first_of("-_") != std::string_view::npos) return {};
    return ext;
}

// Ending bonus; nothing when the ending excludes the name.
std::optional<int> endingBonus(std::string_view name, const Target& t) {
    if (windows(t)) {
        if (name.ends_with(".exe")) return 35;
        if (name.ends_with(".7z")) return 25;
        if (name.ends_with(".zip")) return 15;
        if (name.ends_with(".msi")) return 5;
        return 0;
    }
    if (name.ends_with(".exe") || name.ends_with(".msi")) return std::nullopt;
    if (isProgramName(baseName(name), t)) return 35;
    if (name.ends_with(".7z")) return 25;
    if (name.ends_with(".zip")) return 15;
    return 0;
}

// A plain decimal conversion: optional sign, digits only, in range.
long long atoiOrZero(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

}  // namespace

Target BuildTarget() {
#ifdef _WIN32
    return {"windows", "amd64"};
#else
#if defined(__x86_64__)
    const char* arch = "amd64";
#elif defined(__aarch64__)
    const char* arch = "arm64";
#elif defined(__i386__)
    const char* arch = "386";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
    const char* arch = "armv7";
#elif defined(__arm__)
    const char* arch = "armv6";
#else
    const char* arch = "";
#endif
    return {"linux", arch};
#endif
}

std::array<long long, 3> parseSemver(std::string_view v) {
    std::string s = utils::trimSpace(v);
    std::string_view t = s;
    if (t.starts_with('v')) t.remove_prefix(1);
    t = t.substr(0, t.find('-'));
    t = t.substr(0, t.find('+'));
    std::array<long long, 3> out{0, 0, 0};
    for (size_t i = 0; i < out.size(); ++i) {
        size_t dot = t.find('.');
        out[i] = atoiOrZero(t.substr(0, dot));
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    return out;
}

int compareVersions(std::string_view a, std::string_view b) {
    auto x = parseSemver(a), y = parseSemver(b);
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
    return 0;
}

bool hasConflictingOS(std::string_view lowerName, std::string_view os) {
    // The Windows build knows only its own word; others know the common three.
    static constexpr std::string_view windowsOnly[] = {"windows"};
    static constexpr std::string_view common[] = {"windows", "linux", "darwin"};
    auto check = [&](const auto& known) {
        for (std::string_view w : known)
            if (w != os && contains(lowerName, w)) return true;
        return false;
    };
    return os == "windows" ? check(windowsOnly) : check(common);
}

bool hasConflictingArch(std::string_view lowerName, std::string_view arch) {
    if (arch.empty()) return false;
    static constexpr std::string_view known[] = {"amd64", "x86_64", "arm64", "aarch64", "386", "armv7", "armv6"};
    for (std::string_view w : known) {
        if (w == arch || !contains(lowerName, w)) continue;
        if ((w == "x86_64" && arch == "amd64") || (w == "aarch64" && arch == "arm64")) continue;
        return true;
    }
    return false;
}

std::optional<int> assetScore(std::string_view rawName, const Target& t) {
    std::string name = utils::toLower(rawName);
    if (contains(name, ".sha") || contains(name, "checksum") || contains(name, ".sig")) return std::nullopt;
    int score = 0;
    if (contains(name, "tunvora")) score += 20;
    if (name == "tunvora.zip") score += 25;
    if (contains(name, t.os)) score += 30;
    if (!t.arch.empty() && contains(name, t.arch)) score += 25;
    if (hasConflictingOS(name, t.os) || hasConflictingArch(name, t.arch)) return std::nullopt;
    auto bonus = endingBonus(name, t);
    if (!bonus) return std::nullopt;
    return score + *bonus;
}

std::optional<githubAsset> selectAsset(const std::vector<githubAsset>& assets, const Target& t) {
    const githubAsset* best = nullptr;
    int bestScore = -1;
    for (const auto& a : assets) {
        auto score = assetScore(a.Name, t);
        if (score && *score > bestScore) {
            best = &a;
            bestScore = *score;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

bool isProgramName(std::string_view lowerBase, const Target& t) {
    if (windows(t)) return lowerBase.ends_with(".exe");
    return !lowerBase.empty() && !lowerBase.starts_with('.') && extension(lowerBase).empty();
}

std::string pickArchiveEntry(const std::vector<archiveEntry>& entries, const Target& t) {
    const archiveEntry* best = nullptr;
    int bestScore = -1;
    for (const auto& e : entries) {
        std::string base = utils::toLower(baseName(e.Name));
        if (!isProgramName(base, t)) continue;
        int score = 30;
        if (contains(base, "tunvora")) score += 40;
        if (!t.arch.empty() && contains(base, t.arch)) score += 15;
        if (score > bestScore) {
            best = &e;
            bestScore = score;
        }
    }
    return best ? best->Name : std::string();
}

}  // namespace updater
