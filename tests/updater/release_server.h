#pragma once
// A release feed and asset host on an HTTPS loopback server whose authority
// the client trusts through SSL_CERT_FILE, plus a plain-HTTP twin for
// redirects that must be refused. Every request is counted.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "helpers/httpserver.h"
#include "testutil.h"

namespace updtest {

struct Served {
    int status = 200;
    std::string body;
    std::string location;  // a redirect when set
};

class ReleaseServer : public ::testing::Test {
protected:
    static inline std::unique_ptr<testutil::TempDir> caDir;
    static inline testutil::TestCA ca;

    static void SetUpTestSuite() {
        caDir = std::make_unique<testutil::TempDir>();
        ca = testutil::MakeTestCA(caDir->path());
    }
    static void TearDownTestSuite() { caDir.reset(); }

    std::unique_ptr<testutil::HttpServer> https;
    testutil::HttpServer plain;
    std::unique_ptr<testutil::ScopedEnv> trust;

    void SetUp() override {
        trust = std::make_unique<testutil::ScopedEnv>("SSL_CERT_FILE", ca.caFile);
        https = std::make_unique<testutil::HttpServer>(ca);
        for (httplib::Server* s : {&https->server, &plain.server})
            s->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        https->start();
        plain.start();
    }
    // The handlers use the members below: no request may outlive them.
    void TearDown() override {
        https->stop();
        plain.stop();
    }

    void serve(const std::string& path, Served s) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(s);
    }
    int requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    httplib::Headers lastHeaders() {
        std::lock_guard lk(mu_);
        return lastHeaders_;
    }
    std::string lastPath() {
        std::lock_guard lk(mu_);
        return lastPath_;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu_);
        ++requests_;
        lastHeaders_ = req.headers;
        lastPath_ = req.path;
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.status;
        if (!it->second.location.empty()) res.set_header("Location", it->second.location);
        res.set_content(it->second.body, "application/octet-stream");
    }

    std::mutex mu_;
    std::map<std::string, Served> routes_;
    int requests_ = 0;
    httplib::Headers lastHeaders_;
    std::string lastPath_;
};

}  // namespace updtest
