#pragma once
// The CoreBluetooth side of the macOS backend, as plain C++: one central manager on a dispatch
// queue of its own, driven through calls that answer once through a callback. Everything it
// reports (answers and the listener's calls) comes from that queue, in the order the framework
// reported it.
//
// This header is shared by the Objective-C++ file that talks to the framework (radio.mm) and
// the C++ file that turns the callbacks into awaitable results and streams (central.cpp). It
// names neither Objective-C nor Asio types, so each side compiles without the other's headers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/expected.hpp"
#include "ble/failure.hpp"

namespace ble::corebluetooth {

template <class T>
using Answer = std::function<void(expected<T, Failure>)>;

// The framework's manager states.
enum class RadioState { Unknown, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };

struct Advert {
    std::optional<std::string> local_name;  // the advertised local name, latest seen
    std::optional<std::string> name;        // the name the framework gives the peripheral
    std::optional<std::int16_t> rssi;
    std::vector<std::string> services;  // advertised service UUIDs, full lowercase form
};

struct Attribute {
    std::string uuid;
    std::string service_uuid;
    std::uint32_t properties = 0;
    std::vector<std::string> descriptors;
};

// What the central reports on its own; called on the queue.
class RadioListener {
  public:
    virtual ~RadioListener() = default;
    virtual void state_changed(RadioState state) = 0;
    // The framework ended the scan on its own: the adapter left the powered-on state for `now`
    // (told next through state_changed).
    virtual void scan_ended(RadioState now) = 0;
    virtual void sighted(const std::string& id, bool first) = 0;
    virtual void connected(const std::string& id) = 0;
    // Also when the link ended without the framework saying so (the adapter went off).
    virtual void disconnected(const std::string& id) = 0;
    virtual void value(const std::string& id, const std::string& characteristic,
                       std::vector<std::uint8_t> bytes) = 0;
    // One line for the verbose trace: something the caller's calls do not show.
    virtual void trace(const std::string& line) = 0;
};

class Radio {
  public:
    virtual ~Radio() = default;

    // The state, once the framework has given its first definite one (it waits for the user's
    // answer to the permission prompt; "unknown" only says that a state is coming).
    virtual void first_state(Answer<RadioState> answer) = 0;
    virtual void state(Answer<RadioState> answer) = 0;

    virtual void start_scan(Answer<void> answer) = 0;
    virtual void stop_scan(Answer<void> answer) = 0;

    // Identifiers of the peripherals seen so far, in order of first sighting.
    virtual void known(Answer<std::vector<std::string>> answer) = 0;
    // Finds a peripheral by identifier, also one the system knows from earlier (or one whose
    // object the framework invalidated); its identifier in canonical form.
    virtual void find(const std::string& id, Answer<std::string> answer) = 0;
    virtual void advert(const std::string& id, Answer<std::optional<Advert>> answer) = 0;

    virtual void connect(const std::string& id, Answer<void> answer) = 0;
    // The caller stopped waiting for connect(): a connection still pending is cancelled with
    // the framework, which never gives up on one by itself.
    virtual void give_up_connect(const std::string& id) = 0;
    // Services, their characteristics and the characteristics' descriptors.
    virtual void discover(const std::string& id, Answer<void> answer) = 0;
    virtual void attributes(const std::string& id, Answer<std::vector<Attribute>> answer) = 0;
    virtual void subscribe(const std::string& id, const Attribute& characteristic,
                           Answer<void> answer) = 0;
    // Answered once the framework took the write: at once while it has room, else when it has
    // room again (TimedOut when it has none for too long).
    virtual void write_without_response(const std::string& id, const Attribute& characteristic,
                                        std::vector<std::uint8_t> bytes, Answer<void> answer) = 0;
    virtual void disconnect(const std::string& id, Answer<void> answer) = 0;
};

// A central manager reporting to `listener` (held weakly). Dropping the last reference lets go
// of the manager on its queue: its scan stops and its links are closed.
std::shared_ptr<Radio> open_radio(std::weak_ptr<RadioListener> listener);

// A framework UUID text ("FFF0", "0000FFF0", or the full form) in the full lowercase form.
std::string full_uuid(const std::string& text);

}  // namespace ble::corebluetooth
