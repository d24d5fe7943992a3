#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testutil.h"
#include "updater/internal.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SwapScript, WindowsTextIsTheGoldenOne) {
    // Percent signs in the paths are doubled; the script's own %VAR% are not.
    EXPECT_EQ(updater::windowsUpdateScript(R"(C:\Program Files\Tun%vora 100%\tunvora.exe)",
                                           R"(C:\Users\me\AppData\Local\Temp\tunvora-update-42\tunvora.exe)"),
              testutil::ReadFile(testutil::Fixture("updater/update-script.cmd")));
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

// An "installed" program in a folder whose name the shell would expand if it
// were not quoted, and the new program that reports that it was started.
class PosixSwap : public ::testing::Test {
protected:
    testutil::TempDir root;
    std::string appDir, target, source, marker, script;
    const std::string oldBody = "#!/bin/sh\necho old\n";
    std::string newBody;

    void SetUp() override {
        appDir = root.file("app 'q' \"d\" $HOME `id` %p% ; x");
        fs::create_directories(appDir);
        fs::create_directories(root.file("new"));
        target = appDir + "/tun vora";
        source = root.file("new/tunvora $(id)");
        marker = root.file("started");
        script = root.file("tunvora-update-test.sh");
        newBody = "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker + "'\n";
        testutil::WriteFile(target, oldBody, 0755);
        testutil::WriteFile(source, newBody, 0755);
    }
};

TEST_F(PosixSwap, WaitsForTheProgramThenSwapsStartsAndRemovesItself) {
    auto running = utils::Process::start({.program = "sleep", .args = {"30"}, .output = utils::Output::Discard});
    ASSERT_TRUE(running) << running.error().message();
    testutil::WriteFile(script, updater::posixUpdateScript(target, source, (*running)->pid()));
    auto swap = utils::Process::start({.program = "/bin/sh", .args = {script}, .output = utils::Output::Discard});
    ASSERT_TRUE(swap) << swap.error().message();

    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(testutil::ReadFile(target), oldBody) << "swapped while the program still ran";
    EXPECT_TRUE(fs::exists(script));

    ASSERT_TRUE((*running)->kill());
    (*running)->wait();
    EXPECT_TRUE((*swap)->wait().success());
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker) && !testutil::ReadFile(marker).empty(); }));
    EXPECT_EQ(testutil::ReadFile(marker), target);
    EXPECT_EQ(testutil::ReadFile(target), newBody);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_EQ(fs::directory_iterator(appDir)->path().filename(), "tun vora");
}

TEST_F(PosixSwap, TheDownloadFolderGoesOnceTheNewProgramIsInPlace) {
    const std::string work = root.file("tunvora-update-7 $(id)");
    fs::create_directories(work);
    testutil::WriteFile(work + "/tunvora-linux-amd64.zip", "PK...", 0600);
    const std::string fromDownload = work + "/tunvora";
    fs::rename(source, fromDownload);
    auto ended = utils::Process::start({.program = "true", .output = utils::Output::Discard});
    ASSERT_TRUE(ended);
    long pid = (*ended)->pid();
    (*ended)->wait();
    testutil::WriteFile(script, updater::posixUpdateScript(target, fromDownload, pid));
    // Not RunCollect: it ends what the script leaves in its process group, and
    // the new program the script starts must outlive the script, as it does
    // when the updater starts it.
    auto swap = utils::Process::start({.program = "/bin/sh", .args = {script}, .output = utils::Output::Discard});
    ASSERT_TRUE(swap) << swap.error().message();
    EXPECT_TRUE((*swap)->wait().success());
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }));
    EXPECT_EQ(testutil::ReadFile(target), newBody);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(root.path()));
}

TEST_F(PosixSwap, FailedMoveRestoresTheOldProgram) {
    auto ended = utils::Process::start({.program = "true", .output = utils::Output::Discard});
    ASSERT_TRUE(ended);
    long pid = (*ended)->pid();
    (*ended)->wait();
    fs::remove(source);
    testutil::WriteFile(script, updater::posixUpdateScript(target, source, pid));
    auto run = utils::RunCollect("/bin/sh", {script});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.text(), "exit status 1");
    EXPECT_EQ(testutil::ReadFile(target), oldBody);
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(SwapScript, WrittenAsANewPrivateFileInTheTemporaryFolder) {
    testutil::TempDir tmp;
    testutil::ScopedEnv env("TMPDIR", tmp.path());
    auto path = updater::writeUpdateScript("/opt/t/tunvora", "/tmp/x/tunvora");
    ASSERT_TRUE(path) << path.error().message();
    const std::string name = fs::path(*path).filename().string();
    EXPECT_EQ(fs::path(*path).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(name.starts_with("tunvora-update-") && name.ends_with(".sh")) << name;
    EXPECT_EQ(testutil::ReadFile(*path), updater::posixUpdateScript("/opt/t/tunvora", "/tmp/x/tunvora", ::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
