// Secret Service (gnome-keyring, KWallet) through libsecret.

#include <libsecret/secret.h>

#include <memory>

#include "session/session.h"

namespace session {
namespace {

const SecretSchema* schema() {
    // Matched on the two attributes only, so the item is found whatever
    // schema name another tool stored it under.
    static const SecretSchema s = {
        "app.tunvora.AuthToken",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

utils::Error fromGError(GError* e) {
    utils::Error out(e && e->message ? e->message : "credential store failure");
    if (e) g_error_free(e);
    return out;
}

}  // namespace

utils::Result<std::string> LoadToken() {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", kService, "account",
                                                            kAccount, nullptr);
    if (err) return std::unexpected(fromGError(err));
    if (!value) return std::unexpected(detail::notFound());
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string token(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return token;
}

utils::Status SaveToken(const std::string& token) {
    if (token.size() > kMaxTokenBytes) return utils::fail("token too long for the credential store");
    SecretValue* value = secret_value_new(token.data(), gssize(token.size()), "text/plain");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kTarget, value, nullptr, &err,
                                                    "service", kService, "account", kAccount, nullptr);
    secret_value_unref(value);
    if (err || !ok) return std::unexpected(fromGError(err));
    return {};
}

utils::Status DeleteToken() {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", kService, "account", kAccount,
                                                  nullptr);
    if (err) return std::unexpected(fromGError(err));
    if (!removed) return std::unexpected(detail::notFound());
    return {};
}

}  // namespace session
