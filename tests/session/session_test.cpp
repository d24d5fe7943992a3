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
#include "keyring.h"
#include "testutil.h"
#include "utils/process.h"

namespace {

using namespace std::chrono_literals;

// Starts one private keyring before the first test and stops it after the last, so the tests share
// its contents and each has to clear or overwrite what it depends on.
class KeyringSession : public ::testing::Environment {
public:
    void SetUp() override {
        // A failed start becomes a fatal gtest failure with the reason, and gtest then runs none
        // of the tests, so they cannot fall through to another keyring.
        try {
            keyring_ = std::make_unique<testutil::PrivateKeyring>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override { keyring_.reset(); }

private:
    std::unique_ptr<testutil::PrivateKeyring> keyring_;
};

// Registered during static initialization, before the tests run. gtest takes ownership of the
// object and deletes it, so it must not be freed here.
[[maybe_unused]] auto* const keyringEnv = ::testing::AddGlobalTestEnvironment(new KeyringSession);

struct Item {
    std::string label, secret;
};

// Every item carrying our attributes, read straight from the Secret Service.
std::vector<Item> storedItems() {
    // The table is created without free functions, as its keys and values are string literals;
    // releasing it frees only the table.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, (gpointer) "service", (gpointer) "Tunvora");
    g_hash_table_insert(attrs, (gpointer) "account", (gpointer) "authToken");
    GError* err = nullptr;
    // SECRET_SEARCH_ALL matters here: without it the search returns a single match, and a
    // duplicate item would go unnoticed.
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
        // An item whose secret cannot be read is still listed, with an empty secret, so the item
        // count stays right.
        SecretValue* v = secret_retrievable_retrieve_secret_sync(r, nullptr, nullptr);
        if (v) {
            gsize n = 0;
            const gchar* d = secret_value_get(v, &n);
            // Copied by length, so the bytes are compared exactly as stored.
            it.secret.assign(d, n);
            secret_value_unref(v);
        }
        out.push_back(it);
    }
    // Frees the list and drops the reference held on each item.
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

    // Contains multi-byte UTF-8, to show that a token comes back byte for byte and not just as
    // ASCII.
    const std::string second = "eyJhbGciOi.\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85.sig";
    ASSERT_TRUE(session::SaveToken(second));
    EXPECT_EQ(session::LoadToken().value_or("<error>"), second);
    auto items = storedItems();
    // Saving twice must replace the item; a second entry beside the first would make this 2.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Tunvora:authToken");
    EXPECT_EQ(items[0].secret, second);

    ASSERT_TRUE(session::DeleteToken());
    auto gone = session::LoadToken();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(session::IsNotFound(gone.error()));
    EXPECT_TRUE(storedItems().empty());

    // Deleting what is already gone is reported as not found, not as success.
    auto again = session::DeleteToken();
    ASSERT_FALSE(again);
    EXPECT_TRUE(session::IsNotFound(again.error()));
}

// An empty token is a stored value and differs from a missing one, which would give "<error>"
// here. The size limit is inclusive.
TEST(Session, EmptyAndOversizedTokens) {
    ASSERT_TRUE(session::SaveToken(""));
    EXPECT_EQ(session::LoadToken().value_or("<error>"), "");

    ASSERT_TRUE(session::SaveToken(std::string(session::kMaxTokenBytes, 'a')));
    EXPECT_EQ(session::LoadToken().value_or("").size(), session::kMaxTokenBytes);

    auto tooLong = session::SaveToken(std::string(session::kMaxTokenBytes + 1, 'b'));
    ASSERT_FALSE(tooLong);
    EXPECT_FALSE(session::IsNotFound(tooLong.error()));
    // The refused save leaves the earlier token of the maximum size in place.
    EXPECT_EQ(session::LoadToken().value_or("").size(), session::kMaxTokenBytes);
    EXPECT_TRUE(session::DeleteToken());
}

}  // namespace
