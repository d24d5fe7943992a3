#pragma once
// A system user made for one test and removed with it (tests run as root).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "netns.h"
#include "utils/strings.h"

namespace testutil {

struct TestUser {
    TestUser() {
        static int made = 0;
        name = utils::sprintf("tvtest%d_%d", static_cast<int>(::getpid() % 100000), ++made);
        auto r = RunCommand({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
        if (r.code != 0) throw std::runtime_error("useradd: " + r.output);
        passwd* pw = ::getpwnam(name.c_str());
        if (!pw) throw std::runtime_error("no passwd entry for " + name);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    ~TestUser() {
        RunCommand({"pkill", "-KILL", "-u", name});
        RunCommand({"/usr/sbin/userdel", name});
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    // What runs argv as this user with exactly the environment given.
    std::vector<std::string> as(const std::vector<std::string>& env, const std::vector<std::string>& argv) const {
        std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                        "--clear-groups", "env", "-i"};
        out.insert(out.end(), env.begin(), env.end());
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Lets other users pass through every folder above path (search only, no
// listing) for the object's lifetime: a checkout in a private folder would
// otherwise keep a test user from the programs it must run.
class Traversable {
public:
    explicit Traversable(const std::string& path) {
        for (auto d = std::filesystem::path(path); d != d.root_path() && !d.empty(); d = d.parent_path()) {
            struct stat st {};
            if (::stat(d.c_str(), &st) != 0 || (st.st_mode & S_IXOTH)) continue;
            if (::chmod(d.c_str(), (st.st_mode & 07777) | S_IXOTH) == 0) changed_.emplace_back(d.string(), st.st_mode & 07777);
        }
    }
    ~Traversable() {
        for (auto& [d, mode] : changed_) ::chmod(d.c_str(), mode);
    }
    Traversable(const Traversable&) = delete;
    Traversable& operator=(const Traversable&) = delete;

private:
    std::vector<std::pair<std::string, mode_t>> changed_;
};

}  // namespace testutil
