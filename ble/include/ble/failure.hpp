#pragma once
// The failure kinds of the Bluetooth LE central library. Backends turn whatever their
// platform reports into one of these; nothing is thrown across the interface.

#include <chrono>
#include <string>

namespace ble {

struct Failure {
    enum class Kind {
        PermissionDenied,
        NotConnected,
        DeviceNotFound,
        UnexpectedCallback,
        UnexpectedCharacteristic,
        NoSuchCharacteristic,
        NoAdapter,
        NotSupported,    // detail: what is not supported
        TimedOut,        // after: how long was waited
        Uuid,            // detail: the parse problem
        InvalidAddress,  // detail: the address problem
        Runtime,         // detail: the runtime error
        Other,           // detail: the wrapped failure's own text
    };

    Kind kind = Kind::Other;
    std::string detail;
    std::chrono::nanoseconds after{};

    static Failure of(Kind k, std::string detail = {}) { return Failure{k, std::move(detail), {}}; }
    static Failure timed_out(std::chrono::nanoseconds after) {
        return Failure{Kind::TimedOut, {}, after};
    }

    // The library's own message text for this failure.
    std::string message() const;

    bool operator==(const Failure&) const = default;
};

// A duration in the short debug form used by failure texts: 1.5s, 250ms, 12µs, 7ns.
std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace ble
