/*
 * These tests run the settings loader on small INI files written to a temporary folder, then check
 * where the program looks for its settings file. The parsing tests write a file, load it with
 * LoadFrom and inspect either the resulting settings or the error text, so they depend on nothing
 * outside their folder. LookupOrder works differently: it changes environment variables and
 * briefly places a file beside the test executable, adding candidates from the weakest to the
 * strongest.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/settings.h"
#include "testutil.h"
#include "utils/paths.h"

namespace {

// An empty file is valid input and yields a complete settings object, whereas a file that does not
// exist is an error, as the end of RejectsBadFiles checks.
TEST(Settings, EmptyFileGivesValidDefaults) {
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("t.ini"), "");
    auto s = settings::LoadFrom(dir.file("t.ini"));
    ASSERT_TRUE(s) << s.error().message();
    settings::Settings d = settings::Defaults();
    EXPECT_EQ(s->backendURL, d.backendURL);
    // The default has to obey the same 32-character rule that RejectsBadFiles applies to
    // instance_key from a file.
    EXPECT_EQ(s->instanceKey.size(), 32u);
    EXPECT_EQ(s->releaseRepo, "Tunvora/APP");
    EXPECT_EQ(s->discordClientID.size(), 19u);
    // The status credential is configuration, never built in.
    EXPECT_EQ(d.statusCredential, "");
}

// One file exercises the parser's tolerances together: a UTF-8 byte order mark, section and key
// names in other letter case, spaces around "=" or none, both comment signs, a CRLF line end and a
// [release] section that is opened twice, with both parts counting.
TEST(Settings, OverrideFile) {
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("t.ini"),
                        "\xEF\xBB\xBF# demo deployment\n"
                        "[Backend]\n"
                        "URL = http://127.0.0.1:8080/\n"
                        "\n"
                        "[status]\n"
                        "url=http://127.0.0.1:9090/metrics\n"
                        "credential = \"AAAA BBBB\"\n"
                        "key = k3y;k3y\n"
                        "; comment\n"
                        "[release]\n"
                        "repo = someone/tunvora-builds\n"
                        "api = http://127.0.0.1:7070\n"
                        "[links]\n"
                        "support = https://example.org/help\n"
                        "website = https://example.org\n"
                        "[discord]\n"
                        "client_id = 0\n"
                        "[app]\n"
                        "instance_key = 0123456789abcdef0123456789abcdef\r\n"
                        "[dns]\n"
                        "global = 10.0.0.53\n"
                        "in_country2 = fd00::53\n"
                        "[release]\n"
                        "public_key = 2pFBPmwvwO56CBx643ZD8kvaeW7BVxHpR6Xgx6pvmuQ=\n"
                        "[latency]\n"
                        "url = http://127.0.0.1:8080/generate_204\n");
    auto s = settings::LoadFrom(dir.file("t.ini"));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->backendURL, "http://127.0.0.1:8080");
    EXPECT_EQ(s->statusURL, "http://127.0.0.1:9090/metrics");
    // The surrounding quotes are removed and the space inside them stays.
    EXPECT_EQ(s->statusCredential, "AAAA BBBB");
    // A ";" inside a value belongs to the value; it starts a comment only at the beginning of a
    // line, as in "; comment" above.
    EXPECT_EQ(s->statusKey, "k3y;k3y");
    EXPECT_EQ(s->releaseRepo, "someone/tunvora-builds");
    EXPECT_EQ(s->releaseAPI, "http://127.0.0.1:7070");
    EXPECT_EQ(s->supportURL, "https://example.org/help");
    EXPECT_EQ(s->websiteURL, "https://example.org");
    EXPECT_EQ(s->discordClientID, "0");
    EXPECT_EQ(s->instanceKey, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s->dnsGlobal, "10.0.0.53");
    // The file sets global but not its second address, so the default remains. Setting one key of
    // a section must not clear its neighbours.
    EXPECT_EQ(s->dnsGlobal2, "1.1.1.1");
    EXPECT_EQ(s->dnsInCountry2, "fd00::53");
    EXPECT_EQ(s->latencyURL, "http://127.0.0.1:8080/generate_204");
    // The value itself ends in "=", so a line must be split at its first "=" only.
    EXPECT_EQ(s->releasePublicKey, "2pFBPmwvwO56CBx643ZD8kvaeW7BVxHpR6Xgx6pvmuQ=");
}

TEST(Settings, AnEmptyLatencyProbeTurnsTheTestOff) {
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("t.ini"), "[latency]\nurl =\n");
    auto s = settings::LoadFrom(dir.file("t.ini"));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->latencyURL, "");
}

TEST(Settings, RejectsBadFiles) {
    struct Case {
        const char* text;
        // A key outside any section is reported with an empty section name, hence ".url" in the
        // second case.
        const char* want;  // part of the error
    } cases[] = {
        {"[backend]\nhost = x\n", "unknown key backend.host"},
        {"url = http://x\n", "unknown key .url"},
        {"[backend\n", "unclosed section"},
        {"[backend]\njust text\n", "line 2: expected key = value"},
        {"[backend]\nurl = file:///etc/passwd\n", "backend.url"},
        {"[release]\nrepo = owner\n", "release.repo"},
        {"[release]\nrepo = ../etc\n", "release.repo"},
        {"[release]\nrepo = a/b?x=1\n", "release.repo"},
        {"[release]\napi = http://releases.example.org\n", "release.api: not an https address"},
        {"[latency]\nurl = https://example.org/generate_204\n", "latency.url: not an http:// address"},
        {"[latency]\nurl = ftp://example.org/x\n", "latency.url: not an http:// address"},
        {"[release]\npublic_key = 2pFBPmwvwO56CBx643ZD8kvaeW7BVxHpR6Xgx6pvmu\n", "release.public_key: not Base64"},
        {"[release]\npublic_key = 2pFBPmwvwO56CBx643ZD8kvaeW7BVxHpR6Xgx6pvm!Q=\n", "release.public_key: not Base64"},
        {"[release]\napi = http://127.0.0.1@evil.example:80\n", "release.api: not an https address"},
        {"[status]\ncredential = abc\n", "set together"},
        {"[status]\ncredential = abc\nkey = 12345678\n", "7 bytes"},
        {"[discord]\nclient_id = 12ab\n", "digits"},
        {"[app]\ninstance_key = short\n", "32 characters"},
        {"[dns]\nglobal = dns.google\n", "dns.global: not an IP address"},
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        // The same path is written again for every case, so each load sees only its own text.
        testutil::WriteFile(dir.file("t.ini"), c.text);
        auto s = settings::LoadFrom(dir.file("t.ini"));
        ASSERT_FALSE(s) << c.text;
        // Only a fragment is compared, which leaves the loader free to add context such as the
        // path around it.
        EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    }
    EXPECT_FALSE(settings::LoadFrom(dir.file("missing.ini")));
}

// One test for the whole lookup order: the file beside the executable is
// shared by every test of this binary.
TEST(Settings, LookupOrder) {
    testutil::TempDir dir;
    std::filesystem::create_directories(dir.file("config/Tunvora"));
    // Points the per-user folder into the temporary one, so that settings of whoever runs the
    // tests cannot be found.
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", dir.file("config"));
    testutil::ScopedEnv env("TUNVORA_SETTINGS", "");
    // The variable is set but empty, which counts as naming no file. This also needs the
    // executable's folder to hold no tunvora.ini yet.
    EXPECT_EQ(settings::FindFile(), "");

    testutil::WriteFile(dir.file("config/Tunvora/tunvora.ini"), "");
    EXPECT_EQ(settings::FindFile(), dir.file("config/Tunvora/tunvora.ini"));

    auto exe = utils::ExecutablePath();
    ASSERT_TRUE(exe);
    std::string beside = (std::filesystem::path(*exe).parent_path() / "tunvora.ini").string();
    // Declared before the file is written, so the file goes away on every way out of the test,
    // including a failed assertion. Left behind, it would make the first FindFile check fail on
    // the next run.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove(path); }
    } cleanup{beside};
    testutil::WriteFile(beside, "");
    // The per-user file still exists here, so this proves that the one beside the executable wins.
    EXPECT_EQ(settings::FindFile(), beside);

    {
        // named.ini is never created: a path named by the variable is returned as it stands,
        // without a check that it exists, and it beats both files that do.
        testutil::ScopedEnv named("TUNVORA_SETTINGS", dir.file("named.ini"));
        EXPECT_EQ(settings::FindFile(), dir.file("named.ini"));
    }
}

}  // namespace
