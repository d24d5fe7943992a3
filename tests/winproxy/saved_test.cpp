// The crash-safe layer against real gsettings and dconf on a private D-Bus
// session: a user's own proxy settings must come back exactly.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "helpers/dbus.h"
#include "helpers/testutil.h"
#include "winproxy/proxy.h"

namespace {

using Snapshot = std::map<std::string, std::string>;

// Schema and key pairs that snapshot() reads, so a setting counts as restored only if it is listed
// here. Any key that setUserProxy() writes needs an entry, or its loss would go unnoticed.
const std::pair<const char*, const char*> kKeys[] = {
    {"org.gnome.system.proxy", "mode"},          {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},     {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},    {"org.gnome.system.proxy.https", "port"},
};

// Each test gets its own dconf and state folder. The member order matters: state is built before
// stateEnv, which takes its path, and is destroyed after it.
class SavedProxy : public ::testing::Test {
protected:
    Snapshot snapshot() const {
        Snapshot s;
        // The schema is part of the map key because host and port exist under both the http and
        // https schemas.
        for (auto [schema, key] : kKeys) s[std::string(schema) + " " + key] = dconf.get(schema, key);
        return s;
    }
    // A user who has a proxy of their own.
    void setUserProxy() const {
        dconf.set("org.gnome.system.proxy.http", "host", "'proxy.corp'");
        dconf.set("org.gnome.system.proxy.http", "port", "3128");
        dconf.set("org.gnome.system.proxy.https", "host", "'secure.corp'");
        dconf.set("org.gnome.system.proxy.https", "port", "3129");
        // The apostrophe in "it's" forces double quotes inside a list that otherwise uses single
        // quotes, so a restore that mishandles quoting changes the text and fails the comparison.
        dconf.set("org.gnome.system.proxy", "ignore-hosts", "['corp.local', '10.0.0.0/8', \"it's\"]");
        dconf.set("org.gnome.system.proxy", "mode", "'manual'");
    }
    std::string statePath() const { return state.file("Tunvora/proxy-state.json"); }

    testutil::PrivateDconf dconf;
    testutil::TempDir state;
    testutil::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
    testutil::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
};

TEST_F(SavedProxy, UsersOwnProxyIsBackAfterConnectAndDisconnect) {
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "user's manual proxy" : "no proxy");
        if (own) setUserProxy();
        Snapshot before = snapshot();

        ASSERT_TRUE(winproxy::SetSystemWideProxyHTTP("127.0.0.1:8080"));
        EXPECT_EQ(dconf.get("org.gnome.system.proxy", "mode"), "'manual'");
        EXPECT_EQ(dconf.get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
        EXPECT_EQ(dconf.get("org.gnome.system.proxy.https", "port"), "8080");
        struct stat st {};
        ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries, leaving only the
        // permissions to compare: read and write for the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // A second switch while connected keeps the first saved values.
        ASSERT_TRUE(winproxy::SetSystemWideProxyHTTP("127.0.0.1:8081"));
        ASSERT_TRUE(winproxy::ResetSystemWideProxy());
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(std::filesystem::exists(statePath()));
    }
}

TEST_F(SavedProxy, LeftoverFromACrashIsRestoredOnce) {
    setUserProxy();
    Snapshot before = snapshot();
    ASSERT_TRUE(winproxy::SetSystemWideProxyHTTP("127.0.0.1:8080"));
    // The client dies here: no reset.
    auto r = winproxy::RestoreLeftoverProxy();
    ASSERT_TRUE(r) << r.error().message();
    // The result has two layers: r itself says whether the call failed, *r whether anything was
    // restored. The second call below must succeed with false, since the first used up the
    // leftover.
    EXPECT_TRUE(*r);
    EXPECT_EQ(snapshot(), before);
    r = winproxy::RestoreLeftoverProxy();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST_F(SavedProxy, UnreadableStateFileStillSwitchesOff) {
    ASSERT_TRUE(winproxy::SetSystemWideProxyHTTP("127.0.0.1:8080"));
    testutil::WriteFile(statePath(), "{ not json", 0600);
    auto st = winproxy::ResetSystemWideProxy();
    // The reset reports the error yet still acts: the mode becomes 'none' and the broken file is
    // removed, so it cannot trip a later start.
    EXPECT_FALSE(st);
    EXPECT_EQ(dconf.get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_FALSE(std::filesystem::exists(statePath()));
}

// The sample value holds a space, a newline and quotes, which need escaping in JSON, and one
// absent entry, which must not turn into a present but empty one. The rejected texts cover empty
// input, an array at the top, missing fields and a numeric scope.
TEST(SavedSettingsCodec, RoundTripAndRejects) {
    winproxy::SavedSettings s{"kde", "kwriteconfig5",
                              {{"Proxy Settings", "httpProxy", true, "", "http://a b\n\"q\""},
                               {"Proxy Settings", "NoProxyFor", false, "", ""}}};
    auto back = winproxy::decodeSavedSettings(winproxy::encodeSavedSettings(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->backend, "kde");
    EXPECT_EQ(back->tool, "kwriteconfig5");
    ASSERT_EQ(back->values.size(), 2u);
    EXPECT_EQ(back->values[0].value, "http://a b\n\"q\"");
    EXPECT_FALSE(back->values[1].present);
    for (const char* bad : {"", "[]", "{\"backend\":\"gnome\"}",
                            "{\"backend\":\"gnome\",\"tool\":\"g\",\"values\":[{\"scope\":1}]}"})
        EXPECT_FALSE(winproxy::decodeSavedSettings(bad)) << bad;
}

}  // namespace
