// The token in Wine's credential manager, read back through the store's own
// enumeration, not through our functions.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "session/session.h"
#include "utils/wide_win.h"

namespace {

// A credential copied into plain strings and numbers, so it stays valid after the list from the
// system is freed.
struct Stored {
    std::string target, user, secret;
    DWORD type = 0, persist = 0;
};

// Every credential whose target starts with "Tunvora".
std::vector<Stored> storedItems() {
    DWORD n = 0;
    PCREDENTIALW* creds = nullptr;
    std::vector<Stored> out;
    // The call also fails when nothing matches, so an empty result means "none stored", and any
    // other failure looks the same.
    if (!CredEnumerateW(L"Tunvora*", 0, &n, &creds)) return out;
    for (DWORD i = 0; i < n; ++i) {
        const CREDENTIALW* c = creds[i];
        // The user name may be null. The secret is counted bytes without a terminator, so it is
        // copied by its size.
        out.push_back({utils::Narrow(c->TargetName), c->UserName ? utils::Narrow(c->UserName) : "",
                       std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize), c->Type,
                       c->Persist});
    }
    // The array and all it points to are one allocation, released by this single call; everything
    // needed was copied above.
    CredFree(creds);
    return out;
}

// Each test starts and ends with no token stored. The results are ignored because deleting a token
// that does not exist is reported as an error, which is the usual case here.
class WinSession : public testing::Test {
protected:
    void SetUp() override { (void)session::DeleteToken(); }
    void TearDown() override { (void)session::DeleteToken(); }
};

}  // namespace

TEST_F(WinSession, SaveLoadReplaceDelete) {
    auto missing = session::LoadToken();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(session::IsNotFound(missing.error())) << missing.error().message();

    ASSERT_TRUE(session::SaveToken("first-token").has_value());
    // Holds a two-byte UTF-8 character, quotes and a slash, so any re-encoding or escaping on the
    // way to the store would show in the comparison below.
    const std::string second = "tok\xc3\xa9n.with-\"quotes\"/and bytes";
    ASSERT_TRUE(session::SaveToken(second).has_value());  // replaces, never adds

    auto items = storedItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].target, "Tunvora:authToken");
    EXPECT_EQ(items[0].user, "authToken");
    EXPECT_EQ(items[0].type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(items[0].persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(items[0].secret, second);  // the bytes as given, no encoding of our own

    auto loaded = session::LoadToken();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, second);

    ASSERT_TRUE(session::DeleteToken().has_value());
    EXPECT_TRUE(storedItems().empty());
    // Deleting twice is not silent: the second call must report "not found", as loading did at the
    // start.
    auto again = session::DeleteToken();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(session::IsNotFound(again.error()));
}

TEST_F(WinSession, EmptyAndLongestTokens) {
    ASSERT_TRUE(session::SaveToken("").has_value());
    // An empty token counts as stored: loading it succeeds with "", unlike the "not found" of a
    // missing one.
    auto empty = session::LoadToken();
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_EQ(*empty, "");

    std::string longest(session::kMaxTokenBytes, 'x');
    ASSERT_TRUE(session::SaveToken(longest).has_value());
    // A failed load turns into "", which cannot equal the long token, so this one line checks both
    // success and content.
    EXPECT_EQ(session::LoadToken().value_or(""), longest);

    // One byte more is refused and the stored token stays.
    EXPECT_FALSE(session::SaveToken(longest + "x").has_value());
    EXPECT_EQ(session::LoadToken().value_or(""), longest);
}
