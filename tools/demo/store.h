#pragma once
// The demo backend's accounts: users with libsodium password hashes, session
// tokens (kept only as their SHA-256) and a few subscriptions per account, in
// one SQLite file.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace demo {

// What kind of server inbound a subscription uses.
enum class Kind { VlessTcp, VlessWs, VmessWs };

struct Subscription {
    int64_t id = 0;
    std::string remark;
    Kind kind = Kind::VlessTcp;
    int64_t totalBytes = 0;  // 0: unlimited
    int64_t usedBytes = 0;
    int64_t expiresAt = 0;   // Unix seconds; 0: never
    int64_t createdAt = 0;
};

class Store {
public:
    // Opens (creating when missing) the database at path.
    static utils::Result<std::unique_ptr<Store>> Open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    enum class SignupResult { Created, Taken };
    // A new account with its subscriptions, and a session token for it.
    utils::Result<std::pair<SignupResult, std::string>> Signup(const std::string& username,
                                                                const std::string& password);
    // A session token when the password matches; nothing otherwise.
    utils::Result<std::optional<std::string>> Login(const std::string& username, const std::string& password);
    // The account a token belongs to.
    utils::Result<std::optional<std::pair<int64_t, std::string>>> UserForToken(const std::string& token);
    utils::Result<std::vector<Subscription>> Subscriptions(int64_t userID);

private:
    explicit Store(sqlite3* db);
    utils::Result<std::string> newSessionLocked(int64_t userID);
    utils::Status execLocked(const char* sql);

    std::mutex mu_;
    sqlite3* db_;
    std::string dummyHash_;  // verified against for unknown names, so they take as long
};

}  // namespace demo
