#pragma once
// The checks of the login and signup forms: each gives the catalogue key of
// its message, or null when the text passes. Lengths are in bytes, and only
// ASCII letters and digits count as letters and digits.

#include <QString>

namespace gui {

const char* validatePassword(const QString& password);
const char* validateSignupUsername(const QString& username);
const char* validateRepeat(const QString& repeat, const QString& password);
// The login form's check, in its order; the password's upper limit and
// characters are not part of it.
const char* validateLogin(const QString& username, const QString& password);

}  // namespace gui
