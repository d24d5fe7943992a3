#pragma once
// Private network namespaces for tests that need real routing: randomly
// named, joined by veth pairs, with processes started inside them. Nothing
// is created in the host's own namespace, and every namespace, process and
// resolver file goes away with its object (also when a test fails).

#include <memory>
#include <string>
#include <vector>

namespace utils {
class Process;
}

namespace testutil {

struct CommandResult {
    int code = -1;  // exit status, -1 when it did not end normally
    std::string output;
};

// Runs a program to its end with merged output, killed after timeoutSec.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutSec = 60);

class Netns {
public:
    // A fresh namespace named prefix + random hex, loopback up.
    explicit Netns(const std::string& prefix);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }
    // Runs a command inside the namespace.
    CommandResult run(const std::vector<std::string>& argv, int timeoutSec = 60) const;
    // What `ip netns exec` needs in front of a command.
    std::vector<std::string> exec(const std::vector<std::string>& argv) const;
    // The namespace's own /etc/resolv.conf (bind-mounted by `ip netns exec`).
    void setResolver(const std::string& nameserver);

private:
    std::string name_;
    bool etcDir_ = false;
};

// Two namespaces joined by a veth pair: client .1, server .2 of 10.77.0.0/24
// and ::1, ::2 of fd77::/64; the client's default routes go to the server.
struct Topology {
    Topology();
    Netns client{"tvc-"};
    Netns server{"tvs-"};
    std::string clientIP = "10.77.0.1";
    std::string serverIP = "10.77.0.2";
    std::string clientIP6 = "fd77::1";
    std::string serverIP6 = "fd77::2";
    std::string clientIf;  // the client's veth end
};

// A background program inside a namespace; output to a file; killed by the
// destructor unless it has ended.
class NsProcess {
public:
    NsProcess(const Netns& ns, const std::vector<std::string>& argv, const std::string& logFile);
    ~NsProcess();
    NsProcess(const NsProcess&) = delete;
    NsProcess& operator=(const NsProcess&) = delete;

    long pid() const;
    bool running() const;
    // SIGTERM, then waits up to timeoutSec; the exit text ("exit status 0").
    std::string terminate(int timeoutSec = 10);

private:
    std::unique_ptr<utils::Process> proc_;
};

// Polls until the file holds the text or the time runs out.
bool WaitForText(const std::string& file, const std::string& text, int timeoutMs);

}  // namespace testutil
