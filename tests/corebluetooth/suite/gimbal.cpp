#include "gimbal.hpp"

namespace cbtest {

Gimbal::Gimbal(cbstandin::DeviceSpec spec, zarvo::sim::AckPolicy policy,
               std::chrono::milliseconds push_period)
    : state_(std::make_shared<State>(policy)), device_(cbstandin::add_device(std::move(spec))) {
    // The handler outlives this object on the radio thread: it holds the state, not `this`.
    device_->on_write([state = state_](cbstandin::Device& device, const cbstandin::Write& write) {
        if (write.characteristic != "FFF5") return;
        std::lock_guard hold(state->lock);
        for (auto& frame : state->decoder.push(write.value)) {
            const auto now = zarvo::sim::Clock::now();
            state->frames.push_back(frame);
            for (auto& reply : state->model.receive(frame, now))
                device.notify("FFF4", reply.frame.encode(), reply.delay);
        }
    });
    // Attitude pushes go to whoever subscribed to FFF4, like the gimbal's own.
    pusher_ = std::thread([this, push_period] {
        std::unique_lock hold(stop_lock_);
        // With a predicate, wait_for returns true only once stop_ is set. The loop therefore
        // pushes once per period, and it ends as soon as the destructor's notify_all arrives
        // instead of sleeping out the period.
        while (!stop_changed_.wait_for(hold, push_period, [this] { return stop_; })) {
            std::vector<std::uint8_t> bytes;
            {
                std::lock_guard model(state_->lock);
                bytes = state_->model.push(zarvo::sim::Clock::now()).encode();
            }
            // The bytes are encoded while the state lock is held, but the notify happens after
            // that scope has closed.
            device_->notify("FFF4", std::move(bytes));
        }
    });
}

Gimbal::~Gimbal() {
    {
        std::lock_guard hold(stop_lock_);
        stop_ = true;
    }
    stop_changed_.notify_all();
    pusher_.join();
    device_->on_write(nullptr);
}

zarvo::Attitude Gimbal::attitude() {
    std::lock_guard hold(state_->lock);
    return state_->model.attitude(zarvo::sim::Clock::now());
}

std::vector<zarvo::Frame> Gimbal::received() {
    std::lock_guard hold(state_->lock);
    return state_->frames;
}

}  // namespace cbtest
