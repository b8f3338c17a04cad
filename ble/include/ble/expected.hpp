/*
 * Holds either a value or an error, with the same spelling as the standard type. unexpected wraps
 * an error so that building an expected from it picks the error side. expected keeps one of the
 * two in a variant, or for void an error plus a flag. Only the members below exist, and callers
 * test has_value or the bool conversion before reading value or error.
 */
#pragma once
// Results are values: ble::expected is std::expected where the standard library has it.
// clang 14 (the fuzz build, the Objective-C++ backend here) cannot use libstdc++ 12's
// <expected>, so a minimal stand-in with the same spelling covers the members we use.

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)
namespace ble {
using std::expected;
using std::unexpected;
}  // namespace ble
#else
#include <type_traits>
#include <utility>
#include <variant>

namespace ble {

template <class E>
class unexpected {
public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    const E& error() const& { return e_; }
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};

// Lets unexpected(f) deduce unexpected<Failure> without spelling the type.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    // A default-built expected is a success holding a value-initialised T, offered only when T can
    // be default-constructed.
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // U defaults to T, so a braced list such as {} still reaches this constructor and builds the
    // value.
    template <class U = T>
        requires std::is_constructible_v<T, U&&>
    expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
    // An unexpected of any G converts here, its error moved into the variant's second alternative,
    // so E must be constructible from G.
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Built on std::get, so reading the value of an error result throws std::bad_variant_access.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // Likewise, error() on a success result throws std::bad_variant_access.
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    // Index 0 is the value and 1 the error; access by index keeps them apart even if T and E are
    // the same type.
    std::variant<T, E> v_;
};

// With no value to store, success is just the flag; e_ is default-constructed even on success, so
// E must be default-constructible.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    expected() = default;
    template <class G>
    expected(unexpected<G> u) : e_(std::move(u).error()), ok_(false) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Checks nothing; callers test has_value first.
    void value() const {}
    void operator*() const {}
    // On a success result this returns the default-constructed E.
    E& error() & { return e_; }
    const E& error() const& { return e_; }

private:
    E e_{};
    bool ok_ = true;
};

}  // namespace ble
#endif
