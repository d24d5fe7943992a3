#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "assets/assets.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// SHA-256("abc") starts ba7816bf8f01cfea.
constexpr const char* kAbcName = "sing-box-ba7816bf8f01cfea.exe";

class WriteOnce : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string cache = tmp.file("cache");
    testutil::ScopedEnv env{"XDG_CACHE_HOME", cache};
    std::string bin = cache + "/Tunvora/bin";

    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static ino_t inodeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    }
    // Back-dates a file so that any rewrite shows in its modification time.
    static fs::file_time_type age(const std::string& path) {
        const auto old = fs::last_write_time(path) - std::chrono::hours(24);
        fs::last_write_time(path, old);
        return old;
    }
};

TEST_F(WriteOnce, VersionedNameComesFromTheContentDigest) {
    EXPECT_EQ(assets::CacheBinDir(), bin);
    auto p = assets::writeOnceVersioned("sing-box", ".exe", "abc");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, bin + "/" + kAbcName);
    EXPECT_EQ(ReadFile(*p), "abc");

    // Same content from another caller: the same file. Other content: a new file beside it.
    EXPECT_EQ(*assets::writeOnceVersioned("sing-box", ".exe", std::string("abc")), *p);
    auto other = assets::writeOnceVersioned("sing-box", ".exe", "abd");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *p);
    EXPECT_TRUE(fs::exists(*p));
    EXPECT_EQ(fs::path(*other).filename().string().size(), std::string(kAbcName).size());
}

TEST_F(WriteOnce, CreatesFolderAndFileWithExecutableModeWhateverTheUmask) {
    const mode_t old = ::umask(077);
    auto p = assets::writeOnceNamed("wintun.dll", "library bytes");
    ::umask(old);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, bin + "/wintun.dll");
    EXPECT_EQ(modeOf(*p), 0755u);
    for (const std::string& dir : {cache, cache + "/Tunvora", bin}) EXPECT_EQ(modeOf(dir), 0755u) << dir;
    EXPECT_FALSE(fs::exists(*p + ".tmp"));
}

TEST_F(WriteOnce, MatchingFileIsLeftUntouched) {
    const std::string content(300000, 'x');
    for (bool versioned : {true, false}) {
        SCOPED_TRACE(versioned);
        auto write = [&] {
            return versioned ? assets::writeOnceVersioned("core", "", content) : assets::writeOnceNamed("core", content);
        };
        auto first = write();
        ASSERT_TRUE(first);
        const auto mtime = age(*first);
        const ino_t inode = inodeOf(*first);
        auto second = write();
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(inodeOf(*second), inode);
        EXPECT_EQ(fs::last_write_time(*second), mtime);
    }
}

TEST_F(WriteOnce, WrongContentIsReplaced) {
    const std::string content = "the real payload, long enough to cut short";
    struct Case {
        const char* what;
        std::string onDisk;
    } cases[] = {
        {"truncated", content.substr(0, 10)},
        {"empty", ""},
        {"same size, other bytes", std::string(content.size(), 'z')},
        {"longer", content + "tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool versioned : {true, false}) {
            auto write = [&] {
                return versioned ? assets::writeOnceVersioned("sing-box", ".exe", content)
                                 : assets::writeOnceNamed("wintun.dll", content);
            };
            const std::string path = *write();
            WriteFile(path, c.onDisk, 0755);
            auto p = write();
            ASSERT_TRUE(p) << p.error().message();
            EXPECT_EQ(*p, path);
            EXPECT_EQ(ReadFile(path), content);
            EXPECT_EQ(modeOf(path), 0755u);
            EXPECT_FALSE(fs::exists(path + ".tmp"));
        }
    }
}

TEST_F(WriteOnce, PlantedTemporaryIsNotWrittenThrough) {
    fs::create_directories(bin);
    const std::string victim = tmp.file("victim");
    WriteFile(victim, "keep me");
    fs::create_symlink(victim, bin + "/wintun.dll.tmp");
    auto p = assets::writeOnceNamed("wintun.dll", "payload");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(ReadFile(*p), "payload");
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(*p));
}

TEST_F(WriteOnce, UnreplaceableTargetGetsAFreshNameBesideIt) {
    // A directory cannot be renamed over, like a running executable on Windows.
    for (const char* busy : {"wintun.dll", kAbcName}) {
        fs::create_directories(bin + "/" + std::string(busy) + "/inside");
    }
    auto named = assets::writeOnceNamed("wintun.dll", "abc");
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(*named, bin + "/wintun-1.dll");
    auto versioned = assets::writeOnceVersioned("sing-box", ".exe", "abc");
    ASSERT_TRUE(versioned) << versioned.error().message();
    EXPECT_EQ(*versioned, bin + "/sing-box-ba7816bf8f01cfea-1.exe");
    EXPECT_EQ(ReadFile(*versioned), "abc");

    // The fresh file is reused as long as it holds the payload.
    const ino_t inode = inodeOf(*named);
    EXPECT_EQ(*assets::writeOnceNamed("wintun.dll", "abc"), *named);
    EXPECT_EQ(inodeOf(*named), inode);
    // New content replaces the fresh file when that one is free.
    auto next = assets::writeOnceNamed("wintun.dll", "xyz");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, bin + "/wintun-1.dll");
    EXPECT_EQ(ReadFile(*next), "xyz");
    EXPECT_FALSE(fs::exists(bin + "/wintun.dll.tmp"));
}

TEST_F(WriteOnce, RenameFailureRemovesTheTemporaryAndReportsIt) {
    fs::create_directories(bin + "/wintun.dll/inside");
    for (int n = 1; n <= 9; ++n) fs::create_directories(bin + "/wintun-" + std::to_string(n) + ".dll/inside");
    auto p = assets::writeOnceNamed("wintun.dll", "abc");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "rename " + bin + "/wintun.dll.tmp " + bin + "/wintun.dll: Is a directory");
    EXPECT_FALSE(fs::exists(bin + "/wintun.dll.tmp"));
}

TEST_F(WriteOnce, EmptyPayloadIsAnErrorAndWritesNothing) {
    auto v = assets::writeOnceVersioned("sing-box", ".exe", "");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "no embedded sing-box.exe");
    auto n = assets::writeOnceNamed("wintun.dll", std::string_view());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "no embedded wintun.dll");
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(WriteOnce, FolderThatCannotBeCreatedIsReported) {
    WriteFile(cache, "a file where the cache folder should be");
    for (auto p : {assets::writeOnceVersioned("sing-box", ".exe", "abc"), assets::writeOnceNamed("wintun.dll", "abc")}) {
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), "mkdir " + cache + "/Tunvora: Not a directory");
    }
}

}  // namespace
