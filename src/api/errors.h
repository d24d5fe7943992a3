#pragma once
// The backend's refusal of a login or signup, kept inspectable so that the
// screens can tell a 401 apart:
//     if (const api::HTTPError* h = err.find<api::HTTPError>(); h && h->StatusCode == 401) ...

#include <string>

#include "utils/error.h"

namespace api {

struct HTTPError {
    int StatusCode = 0;
    std::string Body;  // the whole reply body

    // "http %d: %s", the body cut to its start and escaped to one line
    std::string message() const;
};

// The detail of an error whose reply said "success": false: the backend
// answered and refused, which no network trouble can be mistaken for.
struct Refused {
    std::string Message;
};

// An error whose message is "http %d: %s" and whose detail is the HTTPError.
utils::Error MakeHTTPError(int statusCode, std::string body);

}  // namespace api
