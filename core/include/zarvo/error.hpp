#pragma once
// The library's one error type. Every fallible operation returns zarvo::Result<T>.

#include <string>
#include <string_view>

#include "zarvo/expected.hpp"

namespace ble {
struct Failure;
}

namespace zarvo {

// The failure of loading or validating a keyframe program: one complete message.
struct ProgramError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const ProgramError&) const = default;
};

class Error {
public:
    enum class Kind { Ble, NotFound, Gatt, Disconnected, Timeout, Cancelled, Invalid, Program };

    static Error ble(std::string text) { return {Kind::Ble, std::move(text)}; }
    static Error not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static Error gatt(std::string text) { return {Kind::Gatt, std::move(text)}; }
    static Error disconnected() { return {Kind::Disconnected, {}}; }
    // `what` names what was awaited: "the connection", "GATT service discovery".
    static Error timeout(std::string_view what) { return {Kind::Timeout, std::string(what)}; }
    static Error cancelled() { return {Kind::Cancelled, {}}; }
    static Error invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
    static Error program(ProgramError e) { return {Kind::Program, std::move(e.message)}; }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // The variant's own text (empty for Disconnected and Cancelled).
    const std::string& payload() const { return payload_; }
    // What the user reads, e.g. "Bluetooth: no Bluetooth adapter".
    std::string display() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
    Kind kind_;
    std::string payload_;
};

template <class T>
using Result = expected<T, Error>;

inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

// The one conversion of a Bluetooth library failure into the library's error.
Error from_ble(const ble::Failure& failure);

}  // namespace zarvo
