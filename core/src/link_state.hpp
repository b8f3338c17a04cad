#pragma once
// The fields of one open connection, private to the link module's sources.
// Its coroutines name closures and aggregates before a co_await (the g++ 12 caveat,
// ble/one_shot.hpp).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "link_scan.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/channels.hpp"
#include "zarvo/duml.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace zarvo {

// The state a connection shares with its background tasks. Thread-safe.
class Shared {
  public:
    using AckSlot = OneShot<Frame>;
    using PendingAcks = std::map<std::uint16_t, std::shared_ptr<AckSlot>>;

    explicit Shared(std::uint16_t first_seq, FrameTrace trace = {})
        : seq_(first_seq), trace_(std::move(trace)) {}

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
    // Whether anyone hears the trace: its lines are only worth building then.
    bool tracing() const { return static_cast<bool>(trace_); }
    void trace(std::string_view line) const {
        if (trace_) trace_(line);
    }
    const Cancel& gone() const { return gone_; }
    // Fires when the first frame is handled.
    const Cancel& first_frame() const { return first_frame_; }
    Latest<Reading>& latest() { return latest_; }

    // While speed frames stream on a grid of `period` from `first_tick` (nullopt when none
    // does). Timers of the connection's other tasks (the heartbeat) wait for the stream's tick
    // at or after their time, so that both share one wake-up.
    void stream_grid(std::optional<Clock::time_point> first_tick, Duration period = {}) {
        grid_period_.store(first_tick ? period.count() : 0, std::memory_order_relaxed);
        grid_start_.store(first_tick ? first_tick->time_since_epoch().count() : 0,
                          std::memory_order_relaxed);
    }
    // `at`, or the stream's first tick at or after it.
    Clock::time_point on_stream_grid(Clock::time_point at) const {
        const Duration::rep period = grid_period_.load(std::memory_order_relaxed);
        const Clock::time_point start{Duration(grid_start_.load(std::memory_order_relaxed))};
        if (period <= 0 || at <= start) return at;
        const Duration::rep late = (at - start).count() % period;
        return late == 0 ? at : at + Duration(period - late);
    }

  private:
    std::mutex acks_lock_;
    PendingAcks pending_;
    std::atomic<std::uint64_t> received_{0};
    Cancel gone_;
    Cancel first_frame_;
    Latest<Reading> latest_;
    std::atomic<std::uint16_t> seq_;
    std::atomic<bool> connected_{true};
    // The stream's grid (see stream_grid): both read and written on the connection's executor
    // in practice; atomics so that a task elsewhere may read them. A torn pair only moves one
    // heartbeat by less than a period.
    std::atomic<Duration::rep> grid_start_{0};
    std::atomic<Duration::rep> grid_period_{0};
    const FrameTrace trace_;
};

// Encodes `frame`, traces it, and writes it to `characteristic` in one write without response.
asio::awaitable<Result<void>> write_frame(ble::Peripheral& peripheral,
                                          const ble::Characteristic& characteristic, Shared& shared,
                                          const Frame& frame);

// A seed for a connection's sequence counter: the clock's sub-second nanoseconds XOR the pid.
std::uint32_t rand_seq();

// A connection's background task, aborted when its handle is dropped. The task races its
// work against `token()`, so aborting it from another thread touches no Asio state of the
// task: it only fires a token that the task's own strand then observes.
class TaskHandle {
  public:
    TaskHandle() : token_(Cancel{}) {}
    TaskHandle(TaskHandle&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            abort();
            token_ = std::exchange(other.token_, std::nullopt);
        }
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() { abort(); }

    // Ends the task at its next wait, without waiting for it. Idempotent.
    void abort() const {
        if (token_) token_->cancel();
    }
    // What the task races its work against.
    Cancel token() const { return token_.value_or(Cancel{}); }

  private:
    std::optional<Cancel> token_;
};

struct Zarvo::State {
    State(Found device_, std::optional<Bluetooth> adapter_, ble::PeripheralPtr peripheral_,
          ble::Characteristic fff5_, std::shared_ptr<Shared> shared_)
        : device(std::move(device_)),
          adapter(std::move(adapter_)),
          peripheral(std::move(peripheral_)),
          fff5(std::move(fff5_)),
          shared(std::move(shared_)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The Zarvo over these fields (the tests assemble one by hand around a fake peripheral).
    static Zarvo assemble(std::unique_ptr<State> state) { return Zarvo(std::move(state)); }

    // Dropping the connection aborts its tasks in start order without waiting for them; it
    // neither disconnects the peripheral nor marks the connection gone.
    ~State() {
        for (const auto& task : tasks) task.abort();
    }

    // Notification reader, disconnect watcher (when the adapter gave an event stream),
    // heartbeat, in start order.
    std::vector<TaskHandle> tasks;
    // The connected device's scan record, read once more right after the scan.
    Found device;
    // Kept open for the connection's life (empty only for a connection assembled by hand).
    std::optional<Bluetooth> adapter;
    ble::PeripheralPtr peripheral;
    // The write characteristic: FFF5 of service FFF0.
    ble::Characteristic fff5;
    // Shared with the background tasks (each running task holds its own share).
    std::shared_ptr<Shared> shared;
};

}  // namespace zarvo
