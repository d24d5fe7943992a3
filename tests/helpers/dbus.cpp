#include "dbus.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "utils/strings.h"

namespace testutil {

PrivateBus::PrivateBus() {
    WriteFile(dir_.file("bus.conf"),
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type>\n"
              "<listen>unix:path=" + dir_.file("bus") + "</listen>\n"
              "<auth>EXTERNAL</auth>\n"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
              "</busconfig>\n");
    utils::ProcessOptions o;
    o.program = "dbus-daemon";
    o.args = {"--config-file=" + dir_.file("bus.conf"), "--nofork", "--print-address=1"};
    o.output = utils::Output::Separate;
    auto p = utils::Process::start(o);
    if (!p) throw std::runtime_error("dbus-daemon: " + p.error().message());
    daemon_ = std::move(*p);
    std::string line;
    char c;
    while (daemon_->readOutput(&c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("unix:", 0) != 0) {
        (void)daemon_->kill();
        daemon_->wait();
        throw std::runtime_error("dbus-daemon gave no address: " + line);
    }
    address_ = line;
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
    for (auto& s : services_) {
        (void)s->kill();
        s->wait();
    }
    env_.reset();
    (void)daemon_->kill();
    daemon_->wait();
}

void PrivateBus::startService(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, const std::string& name) {
    utils::ProcessOptions o;
    o.program = program;
    o.args = args;
    o.env = env;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    o.output = utils::Output::Discard;
    auto p = utils::Process::start(o);
    if (!p) throw std::runtime_error(program + ": " + p.error().message());
    services_.push_back(std::move(*p));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        auto r = utils::RunCollect("dbus-send", {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                                 "string:" + name});
        if (r && r->output.find("boolean true") != std::string::npos) return;
        if (services_.back()->exitStatus()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    throw std::runtime_error(program + " never took " + name + " on the bus");
}

PrivateDconf::PrivateDconf() {
    for (const char* sub : {"config", "run"}) {
        std::filesystem::create_directories(dir_.file(sub));
        ::chmod(dir_.file(sub).c_str(), 0700);
    }
    config_.emplace("XDG_CONFIG_HOME", dir_.file("config"));
    runtime_.emplace("XDG_RUNTIME_DIR", dir_.file("run"));
    backend_.emplace("GSETTINGS_BACKEND", "dconf");
    bus_ = std::make_unique<PrivateBus>();
    bus_->startService("/usr/libexec/dconf-service", {},
                       {{"XDG_CONFIG_HOME", dir_.file("config")}, {"XDG_RUNTIME_DIR", dir_.file("run")}},
                       "ca.desrt.dconf");
}

std::string PrivateDconf::get(const std::string& schema, const std::string& key) const {
    auto r = utils::RunCollect("gsettings", {"get", schema, key});
    if (!r || !r->status.success()) throw std::runtime_error("gsettings get " + schema + " " + key + " failed");
    return utils::trimSpace(r->output);
}

void PrivateDconf::set(const std::string& schema, const std::string& key, const std::string& value) const {
    auto r = utils::RunCollect("gsettings", {"set", schema, key, value});
    if (!r || !r->status.success())
        throw std::runtime_error("gsettings set " + schema + " " + key + " failed: " + (r ? r->output : ""));
}

}  // namespace testutil
