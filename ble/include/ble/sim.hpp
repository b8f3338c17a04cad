#pragma once
// The simulated radio: a ble::Manager with one adapter whose peripherals are simulated devices.
//
// The radio runs on a thread of its own. Every operation of the central interface hops to that
// thread and completes after a small latency; events and notifications are pushed from there.
// Devices plug in through `Device`: the radio calls them on its thread, one call at a time, and
// they answer through the `Link` of their current connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace ble::sim {

// How the simulated adapter answers when it is opened.
enum class AdapterMode {
    On,       // one adapter, powered on
    Off,      // one adapter, powered off
    Absent,   // no adapter at all
    Unready,  // one adapter whose state stays undetermined
    Denied,   // listing the adapters fails with PermissionDenied
    Hang,     // listing the adapters never completes
};

// What a device puts into one advertisement.
struct Advertisement {
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services;
};

// The device's side of one connection. Radio thread only.
class Link {
  public:
    virtual ~Link() = default;
    // Sends one notification from `characteristic` to the central; nothing once the link is down.
    virtual void notify(const Uuid& characteristic, std::vector<std::uint8_t> value) = 0;
    // Runs `fn` on the radio thread after `delay`, unless the link has gone down by then.
    virtual void after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
    // The device ends the connection (it is switched off, walks out of range…).
    virtual void drop() = 0;
    virtual bool up() const = 0;
};

// A simulated peripheral. Every call comes on the radio thread, one at a time.
class Device {
  public:
    virtual ~Device() = default;

    virtual std::string id() const = 0;
    // The device's `n`-th advertisement (0 first); nothing to stay unseen this time.
    virtual std::optional<Advertisement> advertisement(unsigned n) = 0;
    // A central connects; a failure refuses the connection.
    virtual Result<void> connect(std::shared_ptr<Link> link) = 0;
    // The GATT table found by service discovery, in discovery order.
    virtual std::vector<Characteristic> characteristics() const = 0;
    virtual void subscribed(const Uuid& characteristic) = 0;
    virtual void written(const Uuid& characteristic, std::span<const std::uint8_t> bytes) = 0;
    // The connection ended, from either side.
    virtual void disconnected() = 0;
};

struct RadioOptions {
    AdapterMode adapter = AdapterMode::On;
    // The adapter reports powered off this long after a scan starts.
    std::optional<std::chrono::nanoseconds> power_off_after;
    // Seed of the radio's own random choices (when devices are first seen).
    std::uint64_t seed = 1;
};

// A manager whose one adapter sees `devices`. The radio thread ends when the manager and every
// adapter, peripheral and stream it handed out are gone; it never holds the process at exit.
ManagerPtr make_radio(RadioOptions options, std::vector<std::shared_ptr<Device>> devices);

// Timing of the radio, for tests and for devices that want to stay in step.
inline constexpr std::chrono::milliseconds kAdvertisingInterval{200};
inline constexpr std::chrono::milliseconds kFirstSeenWithin{100};

}  // namespace ble::sim
