/*
 * Checks the generated swap scripts: the Windows text is compared with a stored fixture, while the
 * POSIX one is really run by /bin/sh on small shell programs in a temporary folder. The old
 * program lies at the target and the new one at the source, and both write a file when started,
 * which is how a test learns which of them ran. A test generates the script for a pid to wait for,
 * runs it, then looks at the target, at the files beside it and at those reports. Further tests
 * kill the script at its marked steps, swap in the real built program, and examine the file the
 * script is written to.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "instancekey.h"
#include "testutil.h"
#include "updater/internal.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole text is compared, so a change to the script's wording has to be made in the fixture as
// well.
TEST(SwapScript, WindowsTextIsTheGoldenOne) {
    // Percent signs in the paths are doubled; the script's own %VAR% are not.
    EXPECT_EQ(updater::windowsUpdateScript(R"(C:\Program Files\Tun%vora 100%\tunvora.exe)",
                                           R"(C:\Users\me\AppData\Local\Temp\tunvora-update-42\tunvora.exe)", "v9.%0.0"),
              testutil::ReadFile(testutil::Fixture("updater/update-script.cmd")));
}

// Polls every 50 ms against the steady clock, so a change of the system time neither shortens nor
// stretches the limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

// An "installed" program in a folder whose name the shell would expand if it
// were not quoted, and the new program that reports that it was started (to
// the test, and to the script through its marker). The old one, started
// again, reports which update it stands in for.
class PosixSwap : public ::testing::Test {
protected:
    testutil::TempDir root;
    // The script moves source to target; marker is written by the new program when it runs.
    std::string appDir, target, source, marker, script;
    // Kept to be compared with the file at the target, which tells which program lies there.
    std::string oldBody, newBody;
    // A pid that has ended, for scripts that need not wait.
    long endedPid() {
        // The child must also be waited for: until then an ended process keeps its pid as a
        // zombie, and the script could take it for a running program.
        auto ended = utils::Process::start({.program = "true", .output = utils::Output::Discard});
        EXPECT_TRUE(ended);
        long pid = (*ended)->pid();
        (*ended)->wait();
        return pid;
    }

    // As the updater runs it: not RunCollect, which ends what the script
    // leaves in its process group, while the program the script starts must
    // outlive it.
    utils::ExitStatus runScript() {
        auto swap = utils::Process::start({.program = "/bin/sh", .args = {script}, .output = utils::Output::Discard});
        EXPECT_TRUE(swap) << swap.error().message();
        // ASSERT macros work only in functions returning void, so a failed start is recorded above
        // and a default status returned instead of reading an empty result.
        return swap ? (*swap)->wait() : utils::ExitStatus{};
    }

    void SetUp() override {
        appDir = root.file("app 'q' \"d\" $HOME `id` %p% ; x");
        fs::create_directories(appDir);
        fs::create_directories(root.file("new"));
        target = appDir + "/tun vora";
        source = root.file("new/tunvora $(id)");
        marker = root.file("started");
        script = root.file("tunvora-update-test.sh");
        // $0 is the path the program was started by, so the marker later proves that it ran from
        // the target. The second line confirms the start to the script, through the file named in
        // the variable. The marker lies in root and not in appDir, whose single quote would end
        // the quoting used here.
        newBody = "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker + "'\n"
                  "[ -n \"$TUNVORA_UPDATE_MARKER\" ] && echo started > \"$TUNVORA_UPDATE_MARKER\"\n";
        // The redirection creates the file even when the variable is empty: its existence says
        // that the old program ran, its content which version it was told about.
        oldBody = "#!/bin/sh\nprintf '%s' \"$TUNVORA_UPDATE_RESTORED\" > '" + root.file("restored") + "'\n";
        testutil::WriteFile(target, oldBody, 0755);
        testutil::WriteFile(source, newBody, 0755);
    }
};

TEST_F(PosixSwap, WaitsForTheProgramThenSwapsStartsAndRemovesItself) {
    // Stands in for the program being updated; 30 seconds outlast the pause below, so it ends when
    // the test kills it.
    auto running = utils::Process::start({.program = "sleep", .args = {"30"}, .output = utils::Output::Discard});
    ASSERT_TRUE(running) << running.error().message();
    testutil::WriteFile(script, updater::posixUpdateScript(target, source, (*running)->pid()));
    auto swap = utils::Process::start({.program = "/bin/sh", .args = {script}, .output = utils::Output::Discard});
    ASSERT_TRUE(swap) << swap.error().message();

    // Time enough for a script that does not wait to show itself by changing the target.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(testutil::ReadFile(target), oldBody) << "swapped while the program still ran";
    EXPECT_TRUE(fs::exists(script));

    // The kill alone is not enough. The test is the parent, so the pid stays taken until the wait
    // that follows.
    ASSERT_TRUE((*running)->kill());
    (*running)->wait();
    EXPECT_TRUE((*swap)->wait().success());
    // The shell creates the marker before printf fills it, so the wait is for content and not just
    // for the file.
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker) && !testutil::ReadFile(marker).empty(); }));
    EXPECT_EQ(testutil::ReadFile(marker), target);
    EXPECT_EQ(testutil::ReadFile(target), newBody);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_EQ(fs::directory_iterator(appDir)->path().filename(), "tun vora");
}

TEST_F(PosixSwap, TheDownloadFolderGoesOnceTheNewProgramIsInPlace) {
    // The script is given the program's path, not this folder, and has to derive what to delete
    // from it. An unquoted $(id) in the name would be run as a command.
    const std::string work = root.file("tunvora-update-7 $(id)");
    fs::create_directories(work);
    // Keeps the folder from being empty once the program has moved out, so removing only an empty
    // folder would not pass.
    testutil::WriteFile(work + "/tunvora-linux-amd64.zip", "PK...", 0600);
    const std::string fromDownload = work + "/tunvora";
    fs::rename(source, fromDownload);
    auto ended = utils::Process::start({.program = "true", .output = utils::Output::Discard});
    ASSERT_TRUE(ended);
    long pid = (*ended)->pid();
    (*ended)->wait();
    testutil::WriteFile(script, updater::posixUpdateScript(target, fromDownload, pid));
    EXPECT_TRUE(runScript().success());
    ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }));
    EXPECT_EQ(testutil::ReadFile(target), newBody);
    EXPECT_FALSE(fs::exists(work));
    // The removal stops at the download folder and does not reach its parent.
    EXPECT_TRUE(fs::exists(root.path()));
}

TEST_F(PosixSwap, FailedMoveRestoresTheOldProgram) {
    auto ended = utils::Process::start({.program = "true", .output = utils::Output::Discard});
    ASSERT_TRUE(ended);
    long pid = (*ended)->pid();
    (*ended)->wait();
    // With no source there is nothing to move in. The script must then exit with 1 and leave the
    // old body at the target, with no .old copy beside it and no new program started.
    fs::remove(source);
    testutil::WriteFile(script, updater::posixUpdateScript(target, source, pid));
    auto run = utils::RunCollect("/bin/sh", {script});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.text(), "exit status 1");
    EXPECT_EQ(testutil::ReadFile(target), oldBody);
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(marker));
}

// A new program that ends at once without starting: the old one is back in
// place, started, and told which version failed.
TEST_F(PosixSwap, ANewProgramThatDoesNotStartIsRolledBack) {
    // Ends without writing the file the script waits for, which is what counts as not having
    // started.
    const std::string failing = "#!/bin/sh\nexit 1\n";
    testutil::WriteFile(source, failing, 0755);
    testutil::WriteFile(script, updater::posixUpdateScript(target, source, endedPid(), "v9.9.9"));
    // The status reports the failed update even though the old program was put back.
    EXPECT_EQ(runScript().text(), "exit status 1");
    EXPECT_EQ(testutil::ReadFile(target), oldBody);
    ASSERT_TRUE(waitFor([&] { return fs::exists(root.file("restored")); }));
    EXPECT_EQ(testutil::ReadFile(root.file("restored")), "v9.9.9");
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(target + ".new"));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_FALSE(fs::exists(script + ".started"));
}

// The script killed at each of its steps: one whole program stays at the
// target, the old or the new one, and it starts.
TEST_F(PosixSwap, KilledAtAnyStepLeavesOneWholeProgram) {
    const std::string failing = "#!/bin/sh\nexit 1\n";
    // The kill comes right after a step's mark, so left is what lay at the target before that
    // step's own work. At "swap" that is still the old program, at "start" already the new one.
    // "restore" is reached only when the new program fails, hence newFails, and the failing
    // program is then still in place.
    struct Case {
        const char* step;
        bool newFails;
        const char* left;  // "old" or "new"
    } cases[] = {
        {"stage", false, "old"}, {"keep", false, "old"},  {"swap", false, "old"},    {"start", false, "new"},
        {"confirm", false, "new"}, {"done", false, "new"}, {"restore", true, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // A round may have swapped the programs or left side files, so each one starts from a
        // fresh layout.
        testutil::WriteFile(target, oldBody, 0755);
        testutil::WriteFile(source, c.newFails ? failing : newBody, 0755);
        fs::remove(target + ".old");
        fs::remove(target + ".new");
        std::string text = updater::posixUpdateScript(target, source, endedPid(), "v9.9.9");
        std::string mark = std::string("# step: ") + c.step + "\n";
        size_t at = text.find(mark);
        // Has to stop the test: npos plus the mark's length is no position to insert at.
        ASSERT_NE(at, std::string::npos);
        // $$ is the shell's own pid, and SIGKILL cannot be trapped, so the script gets no chance
        // to clean up.
        text.insert(at + mark.size(), "kill -9 $$\n");
        testutil::WriteFile(script, text);
        EXPECT_EQ(runScript().text(), "signal: killed");
        std::string left = testutil::ReadFile(target);
        EXPECT_EQ(left, std::string(c.left) == "old" ? oldBody : (c.newFails ? failing : newBody));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Execute permission for owner, group and others alike.
        EXPECT_EQ(st.st_mode & 0111, 0111u) << "it can be started";
        // A start cleans up what the killed script left beside it.
        auto started = utils::RunCollect(target, {});
        // Being launched is what counts, not the exit status: without the marker variable newBody
        // ends with 1, because its last test is false.
        ASSERT_TRUE(started) << started.error().message();
    }
}

// The real program, put in place by the script, says that it started: the
// script lets go of the old one, and the new one runs on.
TEST_F(PosixSwap, TheRealProgramConfirmsItsStart) {
    // SetUp already wrote a shell program to source, so the copy has to overwrite it.
    fs::copy_file(std::string(TUNVORA_BUILD_DIR) + "/src/tunvora", source, fs::copy_options::overwrite_existing);
    testutil::TempDir home;
    // The addresses point at this machine, so the start depends on no outside service.
    testutil::WriteFile(home.file("tunvora.ini"), "[backend]\nurl = http://127.0.0.1:9\n[discord]\nclient_id = 0\n"
                                                  "[latency]\nurl = http://127.0.0.1:9/generate_204\n"
                                                  "[app]\ninstance_key = " + testutil::FreeInstanceKey() + "\n");
    // Holds the variables until the test ends. They must be set before the script runs, since the
    // program inherits them through it; "offscreen" lets Qt start without a display.
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"QT_QPA_PLATFORM", "offscreen"}, {"TUNVORA_SETTINGS", home.file("tunvora.ini")},
             {"TUNVORA_AUTO_UPDATE", "0"}, {"XDG_CONFIG_HOME", home.file("config")},
             {"XDG_CACHE_HOME", home.file("cache")}, {"XDG_STATE_HOME", home.file("state")},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}})
        env.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    testutil::WriteFile(script, updater::posixUpdateScript(target, source, endedPid(), "v9.9.9"));
    EXPECT_TRUE(runScript().success());
    auto pids = testutil::ProcessesUnder(target);
    ASSERT_EQ(pids.size(), 1u) << "the new program runs";
    EXPECT_EQ(fs::file_size(target), fs::file_size(std::string(TUNVORA_BUILD_DIR) + "/src/tunvora"));
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(script + ".started"));
    EXPECT_FALSE(fs::exists(root.file("restored"))) << "the old one was not started again";
    ::kill(pids.front(), SIGTERM);
    // Waits for the program to be gone before the temporary folders it uses are cleaned up.
    EXPECT_TRUE(waitFor([&] { return testutil::ProcessesUnder(target).empty(); }, 20s));
}

TEST(SwapScript, WrittenAsANewPrivateFileInTheTemporaryFolder) {
    testutil::TempDir tmp;
    testutil::ScopedEnv env("TMPDIR", tmp.path());
    auto path = updater::writeUpdateScript("/opt/t/tunvora", "/tmp/x/tunvora");
    ASSERT_TRUE(path) << path.error().message();
    const std::string name = fs::path(*path).filename().string();
    EXPECT_EQ(fs::path(*path).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(name.starts_with("tunvora-update-") && name.ends_with(".sh")) << name;
    // Without a pid argument the script waits for the calling process, here the test itself.
    EXPECT_EQ(testutil::ReadFile(*path), updater::posixUpdateScript("/opt/t/tunvora", "/tmp/x/tunvora", ::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Not executable, which is enough because the script is handed to /bin/sh as an argument.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
