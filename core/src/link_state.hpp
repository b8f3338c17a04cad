#pragma once
// The fields of one open connection, private to the link module's sources.
//
// Pitfall for coroutines here: g++ 12 destroys twice a closure or an aggregate built inside a
// co_await expression (`co_await f([p] {...})`, `co_await g(Frame{...})`). Name such values
// in a statement of their own first, then co_await.

#include <optional>
#include <utility>
#include <vector>

#include "zarvo/cancel.hpp"
#include "zarvo/link.hpp"

namespace zarvo {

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
