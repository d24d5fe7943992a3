#pragma once
// The session token, kept in the system credential store so that a signed-in
// user stays signed in across restarts. One item, nothing else stored:
// - Linux: a Secret Service item in the default collection, attributes
//   service "Tunvora" and account "authToken", labelled "Tunvora:authToken";
// - Windows: a generic credential "Tunvora:authToken", user "authToken",
//   persisted for the local machine.
// There is no fallback to a plain file. The token is never logged.

#include <string>

#include "utils/error.h"

namespace session {

inline constexpr const char* kService = "Tunvora";
inline constexpr const char* kAccount = "authToken";
inline constexpr const char* kTarget = "Tunvora:authToken";
// The Windows store refuses longer secrets; the same limit holds everywhere.
inline constexpr size_t kMaxTokenBytes = 2560;

// Detail of the error for a missing item.
struct ErrNotFound {};

bool IsNotFound(const utils::Error& err);

// Reads the stored token; a missing item gives the not-found error.
utils::Result<std::string> LoadToken();
// Stores the token, replacing an earlier one.
utils::Status SaveToken(const std::string& token);
// Removes the stored token; a missing item gives the not-found error.
utils::Status DeleteToken();

namespace detail {
utils::Error notFound();
}

}  // namespace session
