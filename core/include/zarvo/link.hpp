#pragma once
// The Bluetooth LE link to the gimbal: scanning and device selection, the connection, and the
// requests and motion operations over it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/channels.hpp"
#include "zarvo/duml.hpp"
#include "zarvo/error.hpp"
#include "zarvo/gimbal.hpp"

namespace zarvo {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Scanning and device selection

// One scanned device.
struct Found {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    bool fff0 = false;

    // Advertises FFF0, or has a name containing "zarvo" (ASCII letters folded).
    bool looks_like_zarvo() const;
    // The name, or the identifier when there is none.
    std::string label() const;

    bool operator==(const Found&) const = default;
};

// How the target device is chosen; both fields may be given (then both tests must hold).
struct Selector {
    std::optional<std::string> id;
    std::optional<std::string> name;

    bool matches(const Found& found) const;
    // "device {id}", "a device named like \"{name}\"", or "a Zarvo (…)".
    std::string target_description() const;
};

// What `scan` looks for how long, and whom it tells.
struct ScanOptions {
    Duration timeout = std::chrono::seconds(10);
    // Fired, it ends the scan with a cancelled error. By default a token of its own that nothing
    // fires.
    Cancel cancel;
    // Hears of every new device and of every change of a device's name or FFF0 flag.
    std::function<void(const Found&)> on_change;
    // Where the library's answers are awaited, so that an answer that never comes is left
    // behind there; the caller's executor when empty.
    asio::any_io_executor probe;
};

// Opens the first adapter once it is powered on, scans until the options' time limit, the end
// of the adapter's events or their cancel, and releases the adapter. The devices come in order
// of first sighting. Name the options in a statement of their own first (the g++ 12 caveat
// explained in ble/one_shot.hpp).
asio::awaitable<Result<std::vector<Found>>> scan(ble::ManagerPtr manager, ScanOptions options);

// ---------------------------------------------------------------------------------------------
// Connection

// The latest attitude and when it arrived.
struct Reading {
    Attitude attitude;
    Clock::time_point at;
};

// Hears the link's trace one line at a time: each frame sent ("tx …") and received ("rx …"),
// and each heartbeat that could not be sent. It is called from the connection's threads, from
// several at once, so it must be safe to call concurrently.
using FrameTrace = std::function<void(std::string_view line)>;

// How `Zarvo::connect` finds the gimbal and what it reports while connected.
struct ConnectOptions {
    // Which device; by default the first that looks like a gimbal.
    Selector selector;
    // How long to scan for it.
    Duration scan_timeout = std::chrono::seconds(10);
    // Empty: no trace.
    FrameTrace trace;
    // Fired, it ends the scan or the connection's set-up with a cancelled error. By default a
    // token of its own that nothing fires.
    Cancel cancel;
};

// The outcome of one absolute move.
struct MoveAck {
    enum class Kind { Accepted, Rejected, Unconfirmed };
    Kind kind = Kind::Unconfirmed;
    std::uint8_t code = 0;  // the result code when Rejected (never 0 then)

    static MoveAck accepted() { return {Kind::Accepted, 0}; }
    static MoveAck rejected(std::uint8_t code) { return {Kind::Rejected, code}; }
    static MoveAck unconfirmed() { return {Kind::Unconfirmed, 0}; }
    bool operator==(const MoveAck&) const = default;
};

// The rates of the next speed frame, asked at each tick of a stream's 20 ms grid with the time
// of that tick; nothing ends the stream.
using RatesAtTick = std::function<std::optional<Axes>(Clock::time_point now)>;

// One open connection to the gimbal. Move-only; dropping it aborts its background tasks
// (without disconnecting); `disconnect` closes it properly.
class Zarvo {
  public:
    // Opens the adapter, scans for the device the options select, connects (15 s), discovers
    // services (10 s), checks FFF0/FFF4/FFF5, subscribes, starts the notification reader, the
    // disconnect watcher and the heartbeat on `background`, and waits up to 1.5 s for a frame.
    // Name the options in a statement of their own first (the g++ 12 caveat explained in
    // ble/one_shot.hpp).
    static asio::awaitable<Result<Zarvo>> connect(ble::ManagerPtr manager,
                                                  asio::any_io_executor background,
                                                  ConnectOptions options);

    Zarvo(Zarvo&&) noexcept;
    Zarvo& operator=(Zarvo&&) noexcept;
    Zarvo(const Zarvo&) = delete;
    Zarvo& operator=(const Zarvo&) = delete;
    ~Zarvo();

    // Waits until the first frame arrives, the link is gone, or `timeout` has passed.
    asio::awaitable<void> wait_for_frames(Duration timeout);
    bool is_connected() const;
    std::uint64_t received() const;
    std::optional<Reading> attitude() const;
    // A receiver for which the reading present now counts as seen.
    Latest<Reading>::Receiver watch_attitude() const;
    // Completes when the connection is gone (at once if it already is).
    asio::awaitable<void> closed() const;
    // Marks the link gone, asks the library to disconnect and waits for it (failure ignored),
    // then drops the connection's tasks. The Zarvo is empty afterwards.
    asio::awaitable<void> disconnect();

    const Found& device() const;

    // Requests and motion.
    asio::awaitable<Result<void>> send(const Frame& frame);
    asio::awaitable<Result<void>> sleep(Duration duration, const Cancel& cancel);
    asio::awaitable<Result<void>> drive(const Axes& rates, double seconds, const Cancel& cancel);
    // Speed frames on the 20 ms grid, the first at once, each with the rates `next` gives for
    // its tick, until it gives none, `cancel` fires or the link is lost; then the stop frames.
    // Rates out of the gimbal's range end it with an invalid error (and the stop frames). Name
    // `next` in a statement of its own first (the g++ 12 caveat explained in ble/one_shot.hpp).
    asio::awaitable<Result<void>> stream(RatesAtTick next, const Cancel& cancel);
    // The stop frames, in turn; ends at the first that cannot be sent, with its error.
    asio::awaitable<Result<void>> stop_speed();
    asio::awaitable<Result<MoveAck>> move_to(const Axes& angles, double seconds);
    asio::awaitable<bool> hold_here();

    // The connection's fields, defined in the library's own sources; only they assemble a Zarvo.
    struct State;

  private:
    explicit Zarvo(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zarvo
