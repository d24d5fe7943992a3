#pragma once
// std::expected where the standard library offers it. The fuzz build's clang
// 14 sees libstdc++ 12's <expected> as empty (it needs newer concepts), so
// there a small stand-in with the part of the interface the core uses
// takes its place.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace core {
using std::expected;
using std::unexpected;
}  // namespace core
#else
#include <utility>
#include <variant>
namespace core {

template <class E>
class unexpected {
public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    E& error() { return e_; }

private:
    E e_;
};

template <class T, class E>
class expected {
public:
    expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error()))) {}
    explicit operator bool() const { return v_.index() == 0; }
    bool has_value() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace core
#endif
