#include "utils/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

size_t entries(const std::string& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, ReplaceFileSwapsWholeFilesAndLeavesNoTemporary) {
    testutil::TempDir tmp;
    const std::string dir = tmp.file("a/b");
    const mode_t old = ::umask(077);
    ASSERT_TRUE(utils::MakeDirs(dir));
    const std::string path = dir + "/entry.desktop";
    ASSERT_TRUE(utils::ReplaceFile(path, "first", fs::perms(0644)));
    ::umask(old);
    EXPECT_EQ(modeOf(tmp.file("a")), 0755u);
    EXPECT_EQ(modeOf(dir), 0755u);
    EXPECT_EQ(modeOf(path), 0644u);

    // A link planted at the target is replaced, not written through.
    const std::string victim = tmp.file("victim");
    testutil::WriteFile(victim, "keep me");
    fs::remove(path);
    fs::create_symlink(victim, path);
    ASSERT_TRUE(utils::ReplaceFile(path, "second", fs::perms(0644)));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(testutil::ReadFile(path), "second");
    EXPECT_EQ(testutil::ReadFile(victim), "keep me");
    EXPECT_EQ(entries(dir), 1u);

    // What cannot be renamed over is reported, and the temporary goes.
    fs::remove(path);
    fs::create_directories(path + "/inside");
    auto st = utils::ReplaceFile(path, "third", fs::perms(0644));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("rename " + path + ".tmp-")) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(" " + path + ": Is a directory")) << st.error().message();
    EXPECT_EQ(entries(dir), 1u);
}

TEST(Files, MakeDirsReportsTheFolderItCannotCreate) {
    testutil::TempDir tmp;
    testutil::WriteFile(tmp.file("file"), "x");
    auto st = utils::MakeDirs(tmp.file("file/sub/deeper"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mkdir " + tmp.file("file/sub") + ": Not a directory");
    EXPECT_TRUE(utils::MakeDirs(""));
}

}  // namespace
