/*
 * Keeps accounts, sessions and subscriptions in SQLite over one shared connection, with libsodium
 * supplying hashes and random tokens. Open must succeed first: it prepares libsodium, the schema
 * and a dummy hash, then hands out the object that owns the connection. Signup and Login both end
 * by storing a new session and returning its token, which UserForToken later turns back into a
 * user id for Subscriptions. A mutex guards the connection, because transactions, error messages
 * and the last inserted id belong to the connection rather than to one caller; slow password
 * hashing in Signup and Login stays outside it.
 */
#include "store.h"

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>

namespace demo {
namespace {

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int64_t kGiB = 1024LL * 1024 * 1024;
constexpr int64_t kDay = 24 * 3600;

// Every new account gets these: one per server inbound, with a quota and an
// expiry so that the dashboard's badges have something to show.
struct Plan {
    const char* remark;
    Kind kind;
    // Sizes are in bytes, where a total of 0 means unlimited. days counts from signup, and 0 means
    // no expiry.
    int64_t total, used, days;
};
constexpr Plan kPlans[] = {
    {"VLESS TCP", Kind::VlessTcp, 50 * kGiB, 3 * kGiB, 30},
    {"VLESS WS", Kind::VlessWs, 100 * kGiB, 62 * kGiB, 7},
    {"VMess WS", Kind::VmessWs, 0, 5 * kGiB, 0},
};

// One prepared statement, finalised with the object.
class Stmt {
public:
    // A failed prepare leaves st_ null and is remembered in rc_, so callers may chain binds first
    // and test ok() once before stepping.
    Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Reports the prepare only until step() overwrites rc_; after a successful step it is false,
    // since SQLITE_ROW and SQLITE_DONE differ from SQLITE_OK.
    bool ok() const { return rc_ == SQLITE_OK; }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string may be passed.
        // Parameter indexes start at 1, while the column readers below count from 0.
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bindBlob(int i, const std::string& v) {
        sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return rc_ = sqlite3_step(st_); }
    int64_t integer(int col) { return sqlite3_column_int64(st_, col); }
    std::string text(int col) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        // The length is asked for after the text conversion, so it matches the converted bytes.
        // SQL NULL becomes an empty string.
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
    }
    // Reads the connection's latest message, so call it before anything else runs on db_.
    utils::Error error(const char* what) const { return utils::Error(std::string(what) + ": " + sqlite3_errmsg(db_)); }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    int rc_;
};

std::string hexToken() {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    // Two hex digits per byte plus the terminating NUL: 32 random bytes give a 64-character token.
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

// Sessions are looked up by the token's digest, so the file holds no usable token.
std::string tokenDigest(const std::string& token) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    // Raw bytes may include zeros, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The result is a self-contained string holding the salt and cost settings, which is why
// passwordMatches needs only that string and the password.
utils::Result<std::string> hashPassword(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return utils::fail("hash password: out of memory");
    return std::string(out);
}

bool passwordMatches(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace

Store::Store(sqlite3* db) : db_(db) {}
Store::~Store() { sqlite3_close(db_); }

utils::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
    // A repeated call returns 1, which is fine; only a negative value is a failure.
    if (sodium_init() < 0) return utils::fail("libsodium: init failed");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails. Its message is copied before the
        // close that releases it.
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return utils::fail("open " + path + ": " + msg);
    }
    // From here the Store owns db, so each early return below closes it.
    std::unique_ptr<Store> s(new Store(db));
    // Password hashes and session digests: for the owner only (SQLite's
    // journals take the same mode).
    ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(db, 5000);
    // Declared after s, so on an error return the mutex is released before the Store holding it is
    // destroyed.
    std::lock_guard lk(s->mu_);
    // Foreign key enforcement is set per connection, so it is switched on at each open. IF NOT
    // EXISTS leaves existing tables alone: a column changed here won't reach an older database
    // file.
    if (auto st = s->execLocked(R"(
        PRAGMA foreign_keys = ON;
        CREATE TABLE IF NOT EXISTS users (
            id INTEGER PRIMARY KEY,
            username TEXT NOT NULL UNIQUE,
            password_hash TEXT NOT NULL,
            created_at INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS sessions (
            token_sha256 BLOB PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            created_at INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS subscriptions (
            id INTEGER PRIMARY KEY,
            user_id INTEGER NOT NULL REFERENCES users(id),
            remark TEXT NOT NULL,
            kind INTEGER NOT NULL,
            total_bytes INTEGER NOT NULL,
            used_bytes INTEGER NOT NULL,
            expires_at INTEGER NOT NULL,
            created_at INTEGER NOT NULL);
    )");
        !st)
        return std::unexpected(st.error());
    // Made by the same function as real hashes, so checking against it costs the same.
    auto dummy = hashPassword(hexToken());
    if (!dummy) return std::unexpected(dummy.error());
    s->dummyHash_ = *dummy;
    return s;
}

// The caller must hold mu_, as for newSessionLocked.
utils::Status Store::execLocked(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return utils::fail("sqlite: " + msg);
    }
    return {};
}

// Inside Signup the insert belongs to the open transaction; from Login it commits by itself.
utils::Result<std::string> Store::newSessionLocked(int64_t userID) {
    std::string token = hexToken();
    Stmt ins(db_, "INSERT INTO sessions (token_sha256, user_id, created_at) VALUES (?, ?, ?)");
    ins.bindBlob(1, tokenDigest(token)).bind(2, userID).bind(3, unixNow());
    if (!ins.ok() || ins.step() != SQLITE_DONE) return utils::fail(ins.error("insert session"));
    return token;
}

utils::Result<std::pair<Store::SignupResult, std::string>> Store::Signup(const std::string& username,
                                                                         const std::string& password) {
    // Hashing is slow on purpose: done before taking the lock.
    auto hash = hashPassword(password);
    if (!hash) return std::unexpected(hash.error());
    std::lock_guard lk(mu_);
    // Takes the write lock at once, so waiting for another writer happens here, before there is
    // anything to undo.
    if (auto st = execLocked("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
    // The error argument is built before ROLLBACK runs, so it keeps the message of the original
    // failure.
    auto rollback = [&](utils::Error e) {
        (void)execLocked("ROLLBACK");
        return std::unexpected(std::move(e));
    };
    int64_t now = unixNow();
    Stmt user(db_, "INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)");
    user.bind(1, username).bind(2, *hash).bind(3, now);
    if (!user.ok()) return rollback(user.error("insert user"));
    int rc = user.step();
    // The UNIQUE username column decides whether a name is taken, leaving no gap between a check
    // and the insert.
    if (rc == SQLITE_CONSTRAINT) {
        (void)execLocked("ROLLBACK");
        return std::pair{SignupResult::Taken, std::string()};
    }
    if (rc != SQLITE_DONE) return rollback(user.error("insert user"));
    // Read before the subscription inserts, which would replace it with their own row ids.
    int64_t id = sqlite3_last_insert_rowid(db_);
    for (const auto& p : kPlans) {
        Stmt sub(db_,
                 "INSERT INTO subscriptions (user_id, remark, kind, total_bytes, used_bytes, expires_at, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)");
        sub.bind(1, id).bind(2, std::string(p.remark)).bind(3, static_cast<int64_t>(p.kind)).bind(4, p.total);
        // With 7 days the expiry is now + 604800 seconds; with 0 days it is stored as 0, meaning
        // never.
        sub.bind(5, p.used).bind(6, p.days ? now + p.days * kDay : int64_t{0}).bind(7, now);
        if (!sub.ok() || sub.step() != SQLITE_DONE) return rollback(sub.error("insert subscription"));
    }
    auto token = newSessionLocked(id);
    if (!token) return rollback(token.error());
    // A failed COMMIT can leave the transaction open, so it is rolled back too.
    if (auto st = execLocked("COMMIT"); !st) return rollback(st.error());
    return std::pair{SignupResult::Created, *token};
}

utils::Result<std::optional<std::string>> Store::Login(const std::string& username, const std::string& password) {
    std::optional<int64_t> id;
    // Readable without the lock because Open sets it before handing out the Store and nothing here
    // changes it later.
    std::string hash = dummyHash_;
    {
        std::lock_guard lk(mu_);
        Stmt q(db_, "SELECT id, password_hash FROM users WHERE username = ?");
        q.bind(1, username);
        if (!q.ok()) return utils::fail(q.error("select user"));
        int rc = q.step();
        if (rc == SQLITE_ROW) {
            id = q.integer(0);
            hash = q.text(1);
        } else if (rc != SQLITE_DONE) {
            return utils::fail(q.error("select user"));
        }
    }
    // An unknown name is checked against a dummy hash, so it takes as long as a wrong password.
    bool match = passwordMatches(hash, password);
    // Unknown name and wrong password give the same empty result; errors are reserved for database
    // failures.
    if (!id || !match) return std::optional<std::string>();
    std::lock_guard lk(mu_);
    auto token = newSessionLocked(*id);
    if (!token) return std::unexpected(token.error());
    return std::optional<std::string>(*token);
}

utils::Result<std::optional<std::pair<int64_t, std::string>>> Store::UserForToken(const std::string& token) {
    std::lock_guard lk(mu_);
    Stmt q(db_, "SELECT users.id, users.username FROM sessions JOIN users ON users.id = sessions.user_id "
                "WHERE sessions.token_sha256 = ?");
    // Bound as a blob because SQLite never treats a text value as equal to a blob.
    q.bindBlob(1, tokenDigest(token));
    if (!q.ok()) return utils::fail(q.error("select session"));
    int rc = q.step();
    if (rc == SQLITE_DONE) return std::optional<std::pair<int64_t, std::string>>();
    if (rc != SQLITE_ROW) return utils::fail(q.error("select session"));
    return std::optional(std::pair{q.integer(0), q.text(1)});
}

utils::Result<std::vector<Subscription>> Store::Subscriptions(int64_t userID) {
    std::lock_guard lk(mu_);
    Stmt q(db_, "SELECT id, remark, kind, total_bytes, used_bytes, expires_at, created_at FROM subscriptions "
                "WHERE user_id = ? ORDER BY id");
    q.bind(1, userID);
    if (!q.ok()) return utils::fail(q.error("select subscriptions"));
    std::vector<Subscription> out;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        // Column numbers follow the SELECT list, which matches the field order of Subscription.
        // Kind is stored as its enumerator's number, so reordering the enum would change the
        // meaning of saved rows.
        out.push_back({q.integer(0), q.text(1), static_cast<Kind>(q.integer(2)), q.integer(3), q.integer(4),
                       q.integer(5), q.integer(6)});
    }
    // A failure partway discards the rows already read; a user without subscriptions gets an empty
    // list.
    if (rc != SQLITE_DONE) return utils::fail(q.error("select subscriptions"));
    return out;
}

}  // namespace demo
