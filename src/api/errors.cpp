#include "api/errors.h"

#include "utils/strings.h"

namespace api {

std::string HTTPError::message() const { return utils::sprintf("http %d: ", StatusCode) + utils::excerpt(Body); }

utils::Error MakeHTTPError(int statusCode, std::string body) {
    HTTPError e{statusCode, std::move(body)};
    std::string msg = e.message();
    return utils::Error::withDetail(std::move(msg), std::move(e));
}

}  // namespace api
