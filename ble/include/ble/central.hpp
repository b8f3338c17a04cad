#pragma once
// The Bluetooth LE central interface the core works with. A backend (the simulated radio,
// Linux over BlueZ, macOS over CoreBluetooth) implements it; the core never names a backend.
//
// Every operation is an Asio awaitable that the caller runs on its own executor; backends do
// their work on threads of their own and complete the awaitables from there. Failures are
// values of `ble::Failure`, never exceptions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/expected.hpp"
#include "ble/failure.hpp"
#include "ble/stream.hpp"

namespace ble {

template <class T>
using Result = expected<T, Failure>;

inline unexpected<Failure> fail(Failure f) { return unexpected<Failure>(std::move(f)); }
inline unexpected<Failure> fail(Failure::Kind k, std::string detail = {}) {
    return unexpected<Failure>(Failure::of(k, std::move(detail)));
}

// UUIDs in their 36-character lowercase hyphenated form.
using Uuid = std::string;

// The full UUID of a 16-bit Bluetooth SIG value: 0xfff0 → 0000fff0-0000-1000-8000-00805f9b34fb.
Uuid uuid16(std::uint16_t short_uuid);
// Lowercases a UUID text (backends may report upper case).
Uuid normalise_uuid(std::string_view text);

enum class AdapterState { Undetermined, PoweredOn, PoweredOff };

// What an adapter reports while it runs.
struct CentralEvent {
    enum class Kind {
        DeviceDiscovered,    // id
        DeviceUpdated,       // id
        DeviceConnected,     // id
        DeviceDisconnected,  // id
        StateChanged,        // state
        Other,               // services changed, manufacturer or service data, signal strength…
    };
    Kind kind = Kind::Other;
    std::string id;
    AdapterState state = AdapterState::Undetermined;
};

struct PeripheralProperties {
    std::optional<std::string> local_name;
    std::optional<std::string> advertisement_name;
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services;  // advertised service UUIDs
};

// Characteristic property bits.
namespace property {
inline constexpr std::uint32_t kBroadcast = 0x01;
inline constexpr std::uint32_t kRead = 0x02;
inline constexpr std::uint32_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kWrite = 0x08;
inline constexpr std::uint32_t kNotify = 0x10;
inline constexpr std::uint32_t kIndicate = 0x20;
}  // namespace property

struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    std::uint32_t properties = 0;
    std::vector<Uuid> descriptors;
    bool operator==(const Characteristic&) const = default;
};

struct Notification {
    Uuid uuid;  // the characteristic that notified
    std::vector<std::uint8_t> value;
};

class Peripheral {
public:
    virtual ~Peripheral() = default;

    // The identifier as the library prints it (on Linux the device address, on macOS the
    // system-assigned UUID in lowercase).
    virtual std::string id() const = 0;
    // Nothing when the library has no properties for it.
    virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;

    virtual asio::awaitable<Result<void>> connect() = 0;
    virtual asio::awaitable<Result<void>> discover_services() = 0;
    // The characteristics found by discovery, in the library's order.
    virtual asio::awaitable<Result<std::vector<Characteristic>>> characteristics() = 0;
    // Notifications of every subscribed characteristic; the stream ends when the link is gone.
    virtual asio::awaitable<Result<StreamPtr<Notification>>> notifications() = 0;
    virtual asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) = 0;
    // One write without response (no acknowledgement at the GATT level).
    virtual asio::awaitable<Result<void>> write_without_response(
        const Characteristic& characteristic, std::vector<std::uint8_t> bytes) = 0;
    virtual asio::awaitable<Result<void>> disconnect() = 0;
};

using PeripheralPtr = std::shared_ptr<Peripheral>;

class Adapter {
public:
    virtual ~Adapter() = default;

    virtual asio::awaitable<Result<AdapterState>> state() = 0;
    // A new stream of this adapter's events from now on; each call gives its own stream.
    virtual asio::awaitable<Result<StreamPtr<CentralEvent>>> events() = 0;
    // Scanning with no service filter.
    virtual asio::awaitable<Result<void>> start_scan() = 0;
    virtual asio::awaitable<Result<void>> stop_scan() = 0;
    // The peripherals the adapter already knows.
    virtual asio::awaitable<Result<std::vector<PeripheralPtr>>> peripherals() = 0;
    virtual asio::awaitable<Result<PeripheralPtr>> peripheral(const std::string& id) = 0;
};

using AdapterPtr = std::shared_ptr<Adapter>;

class Manager {
public:
    virtual ~Manager() = default;
    // The adapters of this computer. May wait a long time (a permission prompt).
    virtual asio::awaitable<Result<std::vector<AdapterPtr>>> adapters() = 0;
};

using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace ble
