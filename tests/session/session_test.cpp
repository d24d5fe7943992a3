// The token store against a real gnome-keyring on a private D-Bus session bus
// that this test starts and stops. Nothing touches the user's own keyring.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "session/session.h"
#include "testutil.h"
#include "utils/process.h"

namespace {

using namespace std::chrono_literals;

class KeyringSession : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testutil::TempDir>();
        for (const char* sub : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directories(dir_->file(sub));
            ::chmod(dir_->file(sub).c_str(), 0700);
        }
        // No service directories: nothing may be activated behind our back
        // (an activated keyring would use the real home folder).
        testutil::WriteFile(dir_->file("bus.conf"),
                            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type>\n"
                            "<listen>unix:path=" + dir_->file("bus") + "</listen>\n"
                            "<auth>EXTERNAL</auth>\n"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                            "</busconfig>\n");
        auto bus = utils::Process::start({.program = "dbus-daemon",
                                          .args = {"--config-file=" + dir_->file("bus.conf"), "--nofork",
                                                   "--print-address=1"},
                                          .output = utils::Output::Separate});
        ASSERT_TRUE(bus) << "dbus-daemon: " << bus.error().message();
        bus_ = std::move(*bus);
        std::string address;
        char c;
        while (bus_->readOutput(&c, 1) == 1 && c != '\n') address += c;
        ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        testutil::WriteFile(dir_->file("password"), "test-password", 0600);
        auto keyring = utils::Process::start(
            {.program = "/bin/sh",
             .args = {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\" >\"$1\" 2>&1",
                      dir_->file("password"), dir_->file("keyring.log")},
             .output = utils::Output::Discard,
             .env = {{"HOME", dir_->file("home")},
                     {"XDG_DATA_HOME", dir_->file("data")},
                     {"XDG_CONFIG_HOME", dir_->file("config")},
                     {"XDG_CACHE_HOME", dir_->file("cache")},
                     {"XDG_RUNTIME_DIR", dir_->file("run")},
                     {"DISPLAY", ""}}});
        ASSERT_TRUE(keyring) << "gnome-keyring-daemon: " << keyring.error().message();
        keyring_ = std::move(*keyring);

        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            auto r = utils::RunCollect("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                                     "string:org.freedesktop.secrets"});
            if (r && r->output.find("boolean true") != std::string::npos) return;
            if (keyring_->exitStatus()) break;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the keyring never appeared on the bus: " << testutil::ReadFile(dir_->file("keyring.log"));
    }

    void TearDown() override {
        for (auto* p : {&keyring_, &bus_}) {
            if (*p) {
                (void)(*p)->kill();
                (*p)->wait();
                p->reset();
            }
        }
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        dir_.reset();
    }

private:
    std::unique_ptr<testutil::TempDir> dir_;
    std::unique_ptr<utils::Process> bus_, keyring_;
};

[[maybe_unused]] auto* const keyringEnv = ::testing::AddGlobalTestEnvironment(new KeyringSession);

struct Item {
    std::string label, secret;
};

// Every item carrying our attributes, read straight from the Secret Service.
std::vector<Item> storedItems() {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, (gpointer) "service", (gpointer) "Tunvora");
    g_hash_table_insert(attrs, (gpointer) "account", (gpointer) "authToken");
    GError* err = nullptr;
    GList* found = secret_password_searchv_sync(
        nullptr, attrs, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err);
    g_hash_table_unref(attrs);
    std::vector<Item> out;
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    for (GList* l = found; l; l = l->next) {
        auto* r = SECRET_RETRIEVABLE(l->data);
        Item it;
        gchar* label = secret_retrievable_get_label(r);
        it.label = label ? label : "";
        g_free(label);
        SecretValue* v = secret_retrievable_retrieve_secret_sync(r, nullptr, nullptr);
        if (v) {
            gsize n = 0;
            const gchar* d = secret_value_get(v, &n);
            it.secret.assign(d, n);
            secret_value_unref(v);
        }
        out.push_back(it);
    }
    g_list_free_full(found, g_object_unref);
    return out;
}

TEST(Session, SaveLoadReplaceDelete) {
    (void)session::DeleteToken();

    auto missing = session::LoadToken();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(session::IsNotFound(missing.error())) << missing.error().message();

    ASSERT_TRUE(session::SaveToken("first-token"));
    auto loaded = session::LoadToken();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, "first-token");

    const std::string second = "eyJhbGciOi.\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85.sig";
    ASSERT_TRUE(session::SaveToken(second));
    EXPECT_EQ(session::LoadToken().value_or("<error>"), second);
    auto items = storedItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Tunvora:authToken");
    EXPECT_EQ(items[0].secret, second);

    ASSERT_TRUE(session::DeleteToken());
    auto gone = session::LoadToken();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(session::IsNotFound(gone.error()));
    EXPECT_TRUE(storedItems().empty());

    auto again = session::DeleteToken();
    ASSERT_FALSE(again);
    EXPECT_TRUE(session::IsNotFound(again.error()));
}

TEST(Session, EmptyAndOversizedTokens) {
    ASSERT_TRUE(session::SaveToken(""));
    EXPECT_EQ(session::LoadToken().value_or("<error>"), "");

    ASSERT_TRUE(session::SaveToken(std::string(session::kMaxTokenBytes, 'a')));
    EXPECT_EQ(session::LoadToken().value_or("").size(), session::kMaxTokenBytes);

    auto tooLong = session::SaveToken(std::string(session::kMaxTokenBytes + 1, 'b'));
    ASSERT_FALSE(tooLong);
    EXPECT_FALSE(session::IsNotFound(tooLong.error()));
    EXPECT_EQ(session::LoadToken().value_or("").size(), session::kMaxTokenBytes);
    EXPECT_TRUE(session::DeleteToken());
}

}  // namespace
