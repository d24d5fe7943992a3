/*
 * Pins down the choices behind an update as plain calls on tables, with no server or files: how a
 * tag is read and compared, how a release asset is scored for a system and architecture, and which
 * entry of an archive is taken as the program. The score decides among assets, with ties going to
 * the one listed first, so the order of names in these tests matters.
 */
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "updater/internal.h"
#include "version/version.h"

namespace {

using updater::Target;
const Target windows{"windows", "amd64"};
const Target linuxAmd64{"linux", "amd64"};

TEST(Version, ConstantsAgreeWithTheBuildAndTheSettings) {
    // The macro is a string literal that the compiler joins to "v", so a release needs both values
    // changed together.
    EXPECT_EQ(version::Current, "v" TUNVORA_PROJECT_VERSION);
    EXPECT_EQ(version::GitHubRepo, settings::Defaults().releaseRepo);
}

TEST(Semver, ParseAndCompare) {
    // One lower-case v and surrounding blanks are dropped, a missing part is 0 and a fourth is
    // ignored. A leading sign or a capital V makes the whole version 0.0.0, while a part too large
    // for the integer becomes 0 by itself: "1.99999999999999999999" gives 1.0.0.
    struct {
        const char* text;
        std::array<long long, 3> want;
    } parsed[] = {
        {" v1.2.3+build.5 ", {1, 2, 3}}, {"v1.2.3.4", {1, 2, 3}}, {"1.2", {1, 2, 0}},
        {"V2.0.0", {0, 0, 0}},           {"vv1", {0, 0, 0}},      {"+1.2.x", {0, 0, 0}}, {"-1.2.3", {0, 0, 0}},
        {"1.99999999999999999999", {1, 0, 0}}, {"release", {0, 0, 0}}, {"", {0, 0, 0}},
    };
    for (const auto& c : parsed) EXPECT_EQ(updater::parseSemver(c.text), c.want) << c.text;

    // Parts compare as numbers, so 1.10.0 is above 1.9.0. The suffix does not count: v1.2.0-rc1
    // equals v1.2.0. An unreadable tag is 0.0.0 and therefore older than v1.1.0.
    struct {
        const char *tag, *current;
        int want;
    } compared[] = {
        {"v1.1.0", "v1.1.0", 0},      {"v1.1.1", "v1.1.0", 1},      {"1.2", "v1.1.0", 1},
        {"v2", "v1.1.0", 1},          {"v1.2.0-rc1", "v1.2.0", 0},  {"v1.2.0-rc1", "v1.1.9", 1},
        {"V2.0.0", "v1.1.0", -1},     {"latest", "v1.1.0", -1},     {"v1.0.9", "v1.1.0", -1},
        {"v1.10.0", "v1.9.0", 1},
    };
    for (const auto& c : compared)
        EXPECT_EQ(updater::compareVersions(c.tag, c.current), c.want) << c.tag << " vs " << c.current;
}

TEST(AssetChoice, Scores) {
    // An excluded asset differs from one scoring 0, which can still be chosen. For the same system
    // and architecture, .exe gives 110, .7z 100 and .zip 90. Spelling the architecture x86_64
    // instead of amd64 costs 25 points, so that zip gets 65.
    struct {
        const char* name;
        const Target& target;
        std::optional<int> want;  // nothing: excluded
    } cases[] = {
        {"tunvora-windows-amd64.exe", windows, 110},
        {"tunvora-windows-amd64.zip", windows, 90},
        {"Tunvora.zip", windows, 60},
        {"tunvora-windows-amd64.7z", windows, 100},
        {"tunvora-setup.msi", windows, 25},
        {"tunvora-windows-arm64.exe", windows, std::nullopt},
        {"tunvora-windows-x86_64.zip", windows, 65},
        {"tunvora-i386.exe", windows, std::nullopt},
        {"tunvora-linux-amd64", windows, 45},  // the Windows build knows no other system
        {"tunvora-windows-amd64.exe.sha256", windows, std::nullopt},
        {"checksums.txt", windows, std::nullopt},
        {"tunvora.exe.sig", windows, std::nullopt},
        {"notes.txt", windows, 0},
        {"tunvora-linux-amd64", linuxAmd64, 110},
        {"tunvora-v1.2.0-linux-amd64", linuxAmd64, 110},
        {"tunvora-linux-amd64.7z", linuxAmd64, 100},
        {"tunvora-linux-amd64.zip", linuxAmd64, 90},
        {"tunvora.tar.gz", linuxAmd64, 20},
        {"tunvora-linux-amd64.exe", linuxAmd64, std::nullopt},
        {"tunvora.msi", linuxAmd64, std::nullopt},
        {"tunvora-windows-amd64.zip", linuxAmd64, std::nullopt},
        {"tunvora-darwin-amd64", linuxAmd64, std::nullopt},
        {"tunvora-linux-arm64", linuxAmd64, std::nullopt},
        {"tunvora-linux-aarch64", Target{"linux", "arm64"}, 85},
        {"tunvora-linux-x86_64", Target{"linux", ""}, 85},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::assetScore(c.name, c.target), c.want) << c.name << " for " << c.target.os;
}

TEST(AssetChoice, HighestScoreFirstListed) {
    auto pick = [](std::vector<std::string> names, const Target& t) {
        std::vector<updater::githubAsset> assets;
        for (auto& n : names) assets.push_back({.Name = n, .URL = "https://x/" + n});
        auto a = updater::selectAsset(assets, t);
        return a ? a->Name : std::string("<none>");
    };
    EXPECT_EQ(pick({"tunvora-windows-amd64.zip", "tunvora-windows-amd64.exe"}, windows), "tunvora-windows-amd64.exe");
    // Equal scores, so the first listed wins.
    EXPECT_EQ(pick({"a-windows.zip", "b-windows.zip"}, windows), "a-windows.zip");
    // A score of 0 is enough when the rest is excluded.
    EXPECT_EQ(pick({"checksums.txt", "notes.txt"}, windows), "notes.txt");
    EXPECT_EQ(pick({}, windows), "<none>");
    EXPECT_EQ(pick({"tunvora-windows-amd64.exe.sha256", "tunvora-windows-arm64.exe"}, windows), "<none>");
    EXPECT_EQ(pick({"tunvora-windows-amd64.exe", "tunvora-linux-amd64.zip", "tunvora-linux-amd64"}, linuxAmd64),
              "tunvora-linux-amd64");
}

TEST(ArchiveEntryChoice, ProgramsOnlyBestFirst) {
    auto pick = [](std::vector<std::string> names, const Target& t) {
        std::vector<updater::archiveEntry> entries;
        for (auto& n : names) entries.push_back({.Name = n});
        // An empty string means that no entry qualifies.
        return updater::pickArchiveEntry(entries, t);
    };
    EXPECT_EQ(pick({"tools/other.exe", "bin/tunvora.exe"}, windows), "bin/tunvora.exe");
    // Letter case does not matter: the last two tie, and the earlier is taken.
    EXPECT_EQ(pick({"a.exe", "b-amd64.exe", "c-AMD64.EXE"}, windows), "b-amd64.exe");
    // A backslash separates folders too, so both entries have the same base name.
    EXPECT_EQ(pick({"x\\Tunvora.EXE", "tunvora.exe"}, windows), "x\\Tunvora.EXE");
    EXPECT_EQ(pick({"readme.txt", "tunvora", "tunvora.exe.bak"}, windows), "");
    EXPECT_EQ(pick({"tools/other", "bin/tunvora"}, linuxAmd64), "bin/tunvora");
    EXPECT_EQ(pick({"lib/libtunvora.so", "doc/tunvora.1.gz", ".tunvora", "tunvora.exe"}, linuxAmd64), "");
    // The ".0" of a version is not taken for a file extension, unlike ".so" or ".gz" above.
    EXPECT_EQ(pick({"tunvora-1.2.0"}, linuxAmd64), "tunvora-1.2.0");
}

}  // namespace
