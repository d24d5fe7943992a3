/*
 * Drives the release check end to end against the fixture's loopback servers: a test stores a JSON
 * release under the path it expects to be asked, calls the checker, and compares the offer or the
 * error text. A call has three outcomes, an error, a success without an offer and a success with
 * one, so the tests look at the outer result before the inner optional. Later tests cover
 * redirects and plain HTTP, then the environment variables and version strings that decide whether
 * a request is sent at all. Asset names come from the running build's own target, so the
 * expectations follow the platform the tests are built for.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release_server.h"
#include "updater/internal.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Made anew for each check, so the ten seconds bound one call rather than a whole table of cases.
utils::Context ctx() { return utils::Context::background().withTimeout(10s); }

// An asset name for this build ("tunvora-linux-amd64" here).
std::string ownAsset(const std::string& suffix = "") {
    auto t = updater::BuildTarget();
    return "tunvora-" + t.os + "-" + t.arch + suffix;
}

// The nested "unknown" member shows that fields the decoder does not use do not upset it. The
// assets are taken as finished JSON, so a test can pass an empty array as easily as a full one.
Json release(const std::string& tag, Json assets, bool draft = false, bool prerelease = false) {
    return {{"tag_name", tag},         {"html_url", "https://example.invalid/r/" + tag},
            {"draft", draft},          {"prerelease", prerelease},
            {"assets", std::move(assets)}, {"unknown", {{"ignored", true}}}};
}

// The digest has the length of a real SHA-256 value, 64 hex digits, and is the same for all
// assets; tests tell them apart by name, URL and size.
Json asset(const std::string& name, int64_t size = 10) {
    return {{"name", name}, {"browser_download_url", "https://example.invalid/d/" + name}, {"size", size},
            {"digest", "sha256:" + std::string(64, 'a')}};
}

class Check : public updtest::ReleaseServer {
protected:
    // Must match the repository given in check() below: the handler answers 404 for a path that
    // was not served.
    const std::string path = "/repos/owner/app/releases/latest";
    auto check(const std::string& current = "v1.1.0") {
        return updater::checkLatestAt(ctx(), https->url(), current, "owner/app");
    }
};

// The plain binary stands behind the checksum list, the zip and both signatures, so taking the
// first usable entry would fail here. On linux/amd64 the bare name scores 110 and the zip 90. Two
// signatures are listed to show that the one belonging to the chosen name is taken.
TEST_F(Check, NewerReleaseWithItsBestAsset) {
    // The signature beside the chosen asset is found; one is never chosen itself.
    serve(path, {.body = release("v1.2.0", {asset("checksums.txt"), asset(ownAsset(".zip"), 90), asset(ownAsset() + ".sig", 88),
                                            asset(ownAsset(".zip.sig"), 88), asset(ownAsset(), 1234),
                                            asset("tunvora-windows-arm64.exe")})
                             .dump()});
    auto r = check();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    // Reads through the result and then the optional, which is why both assertions above must stop
    // the test first.
    const auto& info = **r;
    EXPECT_EQ(info.TagName, "v1.2.0");
    EXPECT_EQ(info.HTMLURL, "https://example.invalid/r/v1.2.0");
    EXPECT_EQ(info.Asset, (updater::ReleaseAsset{.Name = ownAsset(),
                                                 .URL = "https://example.invalid/d/" + ownAsset(),
                                                 .Size = 1234,
                                                 .Digest = "sha256:" + std::string(64, 'a'),
                                                 .SignatureURL = "https://example.invalid/d/" + ownAsset() + ".sig"}));
    auto headers = lastHeaders();
    EXPECT_EQ(lastPath(), path);
    EXPECT_EQ(std::string(httplib::detail::get_header_value(headers, "Accept", 0, "")), "application/vnd.github+json");
    EXPECT_EQ(std::string(httplib::detail::get_header_value(headers, "User-Agent", 0, "")), "Tunvora-Updater");
    // The feed is asked without credentials.
    EXPECT_EQ(headers.count("Authorization"), 0u);
}

// The draft and the prerelease carry v9.0.0, far above v1.1.0, so their flags alone must hold the
// offer back. The last document has no tag and a null asset list, and still counts as nothing to
// do rather than as a decoding error.
TEST_F(Check, NothingToDo) {
    const Json assets = {asset(ownAsset())};
    for (const Json& doc : {release("v1.1.0", assets), release("v1.0.9", assets), release("v9.0.0", assets, true),
                            release("v9.0.0", assets, false, true), Json{{"assets", nullptr}}}) {
        serve(path, {.body = doc.dump()});
        auto r = check();
        ASSERT_TRUE(r) << doc.dump() << ": " << r.error().message();
        EXPECT_FALSE(r->has_value()) << doc.dump();
    }
}

TEST_F(Check, Failures) {
    auto t = updater::BuildTarget();
    // 601 bytes, of which the message keeps 511 letters: that fits a cut to 512 bytes followed by
    // a trim, where the newline uses up the first byte and then disappears.
    const std::string longBody = "\n" + std::string(600, 'e');
    struct {
        updtest::Served served;
        std::string want;  // the whole text, or its start when it ends in "..."
    } cases[] = {
        {{.body = release("v2.0.0", Json::array({asset("checksums.txt")})).dump()},
         "no suitable release asset found for " + t.os + "/" + t.arch},
        {{.body = release("v2.0.0", Json::array()).dump()}, "no suitable release asset found for " + t.os + "/" + t.arch},
        {{.status = 404, .body = longBody}, "github api status 404: " + std::string(511, 'e')},
        {{.status = 500, .body = " \n"}, "github api status 500: "},
        {{.body = "{\"tag_name\": "}, "decode release response: ..."},
        {{.body = R"({"tag_name": "v2", "assets": {}})"}, "decode release response: json: assets is not an array"},
        {{.body = R"({"tag_name": "v2", "assets": [{"size": "10"}]})"},
         "decode release response: json: size is not a 64-bit integer"},
        {{.body = "[]"}, "decode release response: json: release is not an object"},
    };
    for (const auto& c : cases) {
        // Replaces the answer of the case before, as routes are keyed by path.
        serve(path, c.served);
        auto r = check();
        ASSERT_FALSE(r) << c.served.body;
        if (c.want.ends_with("..."))
            EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error().message();
        else
            EXPECT_EQ(r.error().message(), c.want);
    }
    auto noRepo = updater::checkLatestAt(ctx(), https->url(), "v1.1.0", "");
    ASSERT_FALSE(noRepo);
    EXPECT_EQ(noRepo.error().message(), "github repo is required");
    // The port was free a moment ago, so the connection is expected to fail; a transport error
    // gets its own prefix, unlike a bad status or a bad document.
    auto down = updater::checkLatestAt(ctx(), "https://127.0.0.1:" + std::to_string(testutil::FreePort()), "v1", "o/r");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message().starts_with("query latest release: ")) << down.error().message();
}

TEST_F(Check, TheFeedIsHTTPSOnly) {
    const std::string body = release("v2.0.0", Json::array({asset(ownAsset())})).dump();
    // A valid newer release, so a refusal can come only from the hop and not from the content.
    serve("/plain" + path, {.body = body});
    // One plain hop would let the network choose the asset and its digest.
    serve(path, {.status = 302, .location = plain.url() + "/plain" + path});
    // Both servers share one counter. One more request is the HTTPS one that answered with the
    // redirect; a second would mean the plain server was asked.
    int before = requests();
    auto hop = check();
    ASSERT_FALSE(hop);
    EXPECT_TRUE(hop.error().message().starts_with("query latest release: ")) << hop.error().message();
    EXPECT_EQ(requests(), before + 1) << "the plain address is never asked";

    auto remote = updater::checkLatestAt(ctx(), "http://releases.example.invalid", "v1.1.0", "owner/app");
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message(),
              "query latest release: refusing a release feed that is not https: http://releases.example.invalid");

    // This machine's own plain feed (the demo's) is read, without following redirects.
    serve(path, {.body = body});
    auto local = updater::checkLatestAt(ctx(), plain.url(), "v1.1.0", "owner/app");
    ASSERT_TRUE(local) << local.error().message();
    ASSERT_TRUE(*local);
    EXPECT_EQ((*local)->TagName, "v2.0.0");
    // Routes are shared too, so this redirect takes the place of the body just read through the
    // plain server. Even a redirect to HTTPS ends in an error here.
    serve(path, {.status = 302, .location = https->url() + path});
    EXPECT_FALSE(updater::checkLatestAt(ctx(), plain.url(), "v1.1.0", "owner/app"));
}

TEST_F(Check, StartupCheckSwitchesAndRepository) {
    serve("/repos/owner/app/releases/latest", {.body = release("v1.2.0", {asset(ownAsset())}).dump()});
    serve("/repos/other/repo/releases/latest", {.body = release("v1.2.0", {asset(ownAsset())}).dump()});
    // Spaces around a value are ignored, and just "0" switches the check off: "00" and "false"
    // leave it on. A current version of "DEV", " devel " or blanks also means no request.
    struct {
        const char *autoUpdate, *current, *repo;
        std::string wantPath;  // empty: no request at all
    } cases[] = {
        {" 0 ", "v1.1.0", "", ""},
        {"00", "v1.1.0", "", "/repos/owner/app/releases/latest"},
        {"false", "v1.1.0", "", "/repos/owner/app/releases/latest"},
        {"", "DEV", "", ""},
        {"", " devel ", "", ""},
        {"", "  ", "", ""},
        {"", "v1.1.0", " other/repo ", "/repos/other/repo/releases/latest"},
        // Not owner/name: the built-in repository, never a path of the variable's making.
        {"", "v1.1.0", "other/../../x", "/repos/owner/app/releases/latest"},
        {"", "v1.1.0", "o/r?per_page=1", "/repos/owner/app/releases/latest"},
    };
    for (const auto& c : cases) {
        testutil::ScopedEnv autoUpdate("TUNVORA_AUTO_UPDATE", c.autoUpdate);
        testutil::ScopedEnv repo("TUNVORA_GITHUB_REPO", c.repo);
        // lastPath() still holds the path of an earlier case, so silence has to be proved by the
        // count.
        const int before = requests();
        updater::AutoCheckConfig cfg{
            .current = c.current, .defaultRepo = "owner/app", .apiBase = https->url(), .delay = 0ms};
        auto offer = updater::runAutoUpdateCheck(ctx(), cfg);
        SCOPED_TRACE(std::string(c.autoUpdate) + "|" + c.current + "|" + c.repo);
        if (c.wantPath.empty()) {
            EXPECT_EQ(requests(), before);
            EXPECT_FALSE(offer);
        } else {
            EXPECT_EQ(lastPath(), c.wantPath);
            ASSERT_TRUE(offer);
            EXPECT_EQ(offer->TagName, "v1.2.0");
        }
    }

    // Cancelled during the delay: no check.
    testutil::ScopedEnv autoUpdate("TUNVORA_AUTO_UPDATE", "");
    // Cancelled before the call, with the delay left at its default and the switch not set to "0",
    // so the cancelled context is what must end the wait.
    auto gone = utils::Context::background().withCancel();
    gone.cancel();
    const int before = requests();
    EXPECT_FALSE(updater::runAutoUpdateCheck(gone, {.current = "v1.1.0", .defaultRepo = "owner/app",
                                                    .apiBase = https->url()}));
    EXPECT_EQ(requests(), before);
}

}  // namespace
