#pragma once
// The one error type of the program: a message plus an optional cause.
// Wrapping yields "context: inner" and keeps the inner error inspectable.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace utils {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : msg_(std::move(message)) {}

    // An error that carries a typed detail (e.g. an HTTP status) for callers to inspect.
    template <class T>
    static Error withDetail(std::string message, T detail) {
        Error e(std::move(message));
        e.detail_ = std::make_shared<std::any>(std::move(detail));
        return e;
    }

    // The same message, with a typed detail added on top of inner's own.
    template <class T>
    static Error tagged(Error inner, T detail) {
        Error e(inner.msg_);
        e.cause_ = std::make_shared<const Error>(std::move(inner));
        e.detail_ = std::make_shared<std::any>(std::move(detail));
        return e;
    }

    // "context: inner", the inner error kept as the cause.
    static Error wrap(const std::string& context, Error inner) {
        Error e(context + ": " + inner.msg_);
        e.cause_ = std::make_shared<const Error>(std::move(inner));
        return e;
    }

    const std::string& message() const { return msg_; }
    const Error* cause() const { return cause_.get(); }

    // The first detail of type T along the cause chain, or nullptr.
    template <class T>
    const T* find() const {
        for (const Error* e = this; e; e = e->cause()) {
            if (e->detail_) {
                if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
            }
        }
        return nullptr;
    }

private:
    std::string msg_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<std::any> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> wrapErr(const std::string& context, Error inner) {
    return std::unexpected(Error::wrap(context, std::move(inner)));
}

}  // namespace utils
