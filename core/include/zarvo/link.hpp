#pragma once
// The Bluetooth LE link to the gimbal: the adapter, scanning and device selection, the
// connection with its background tasks, and the requests and motion operations over it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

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
// Adapter, scanning, device selection

// The advertised service that marks a gimbal, and its two characteristics.
ble::Uuid fff0_uuid();
ble::Uuid fff4_uuid();
ble::Uuid fff5_uuid();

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

// The sightings of a scan in order of first sighting, and the peripheral that matched.
struct ScanOutcome {
    std::vector<Found> devices;
    ble::PeripheralPtr matched;  // null when the scan ended without a match
};

// Merges one sighting into the scan's list (one record per id, in order of first sighting).
// True when the sighting is new or changed the record's name or FFF0 flag: the record is then
// replaced in place. Otherwise only the signal strength is updated (when the sighting has one).
bool merge_found(std::vector<Found>& devices, const Found& sighting);

class Bluetooth {
  public:
    // The first adapter, once it is powered on (8 s for the library to answer, 3 s for power).
    // The library's answer is awaited on `probe` (the caller's executor when none is given),
    // so that an answer that never comes is left behind there.
    static asio::awaitable<Result<Bluetooth>> open(ble::ManagerPtr manager,
                                                   asio::any_io_executor probe = {});

    // The scan record of one peripheral; never fails (an empty record when nothing is known).
    static asio::awaitable<Found> found(ble::Peripheral& peripheral);

    // Scans until `timeout`, the end of the adapter's events, `cancel` (when given), power-off,
    // or a sighting for which `stop_when` answers true. `on_change` hears of every new device
    // and of every change of a device's name or FFF0 flag. Scanning is stopped on every exit.
    asio::awaitable<Result<ScanOutcome>> scan(Duration timeout, const Cancel* cancel,
                                              std::function<void(const Found&)> on_change,
                                              std::function<bool(const Found&)> stop_when);

    const ble::AdapterPtr& adapter() const { return adapter_; }

  private:
    Bluetooth(ble::ManagerPtr m, ble::AdapterPtr a)
        : manager_(std::move(m)), adapter_(std::move(a)) {}
    ble::ManagerPtr manager_;
    ble::AdapterPtr adapter_;
};

// The scan command's entry: opens the adapter (probing on `probe`, see Bluetooth::open),
// scans (never stopping early), releases it.
asio::awaitable<Result<std::vector<Found>>> scan(ble::ManagerPtr manager, Duration timeout,
                                                 const Cancel* cancel,
                                                 std::function<void(const Found&)> on_change,
                                                 asio::any_io_executor probe = {});

// ---------------------------------------------------------------------------------------------
// Connection

// The latest attitude and when it arrived.
struct Reading {
    Attitude attitude;
    Clock::time_point at;
};

// The state a connection shares with its background tasks. Thread-safe.
class Shared {
  public:
    using AckSlot = OneShot<Frame>;
    using PendingAcks = std::map<std::uint16_t, std::shared_ptr<AckSlot>>;

    Shared(std::uint16_t first_seq, bool verbose) : seq_(first_seq), verbose_(verbose) {}

    // Counts, traces and sorts one decoded frame: attitude push, acknowledgement, or dropped.
    void handle(Frame frame);

    // Exclusive access to the map of requests waiting for an acknowledgement.
    class Acks {
      public:
        explicit Acks(Shared& s) : guard_(s.acks_lock_), map_(s.pending_) {}
        PendingAcks* operator->() { return &map_; }
        PendingAcks& operator*() { return map_; }

      private:
        std::unique_lock<std::mutex> guard_;
        PendingAcks& map_;
    };
    Acks acks() { return Acks(*this); }

    // Declares the connection lost: clears `connected`, fires `gone`. Idempotent.
    void mark_gone();

    // A fresh sequence number (the counter's value before adding 1; wraps).
    std::uint16_t next_seq() { return seq_.fetch_add(1, std::memory_order_relaxed); }

    bool connected() const { return connected_.load(std::memory_order_acquire); }
    std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    bool verbose() const { return verbose_; }
    const Cancel& gone() const { return gone_; }
    Latest<Reading>& latest() { return latest_; }

  private:
    std::mutex acks_lock_;
    PendingAcks pending_;
    std::atomic<std::uint64_t> received_{0};
    Cancel gone_;
    Latest<Reading> latest_;
    std::atomic<std::uint16_t> seq_;
    std::atomic<bool> connected_{true};
    const bool verbose_;
};

// Encodes `frame`, traces it when verbose, and writes it to `characteristic` in one write
// without response.
asio::awaitable<Result<void>> write_frame(ble::Peripheral& peripheral,
                                          const ble::Characteristic& characteristic, Shared& shared,
                                          const Frame& frame);

// A seed for a connection's sequence counter: the clock's sub-second nanoseconds XOR the pid.
std::uint32_t rand_seq();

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

// One open connection to the gimbal. Move-only; dropping it aborts its background tasks
// (without disconnecting); `disconnect` closes it properly.
class Zarvo {
  public:
    // Opens the adapter, scans for the device `selector` picks, connects (15 s), discovers
    // services (10 s), checks FFF0/FFF4/FFF5, subscribes, starts the notification reader, the
    // disconnect watcher and the heartbeat on `background`, and waits up to 1.5 s for a frame.
    static asio::awaitable<Result<Zarvo>> connect(ble::ManagerPtr manager,
                                                  asio::any_io_executor background,
                                                  const Selector& selector, Duration scan_timeout,
                                                  bool verbose, const Cancel* cancel);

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
    // The stop frames, in turn; ends at the first that cannot be sent, with its error.
    asio::awaitable<Result<void>> stop_speed();
    asio::awaitable<Result<MoveAck>> move_to(const Axes& angles, double seconds);
    asio::awaitable<bool> hold_here();

    struct State;  // the connection's fields (tasks, device, adapter, peripheral, FFF5, shared)

    explicit Zarvo(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> state_;
};

}  // namespace zarvo
