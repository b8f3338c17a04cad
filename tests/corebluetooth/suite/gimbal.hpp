#pragma once
// A stand-in device that answers like the gimbal: the simulated gimbal's model behind the
// FFF0 layout, taking DUML frames written to FFF5 and notifying its answers and attitude pushes
// on FFF4.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cbstandin/world.hpp"
#include "zarvo/duml.hpp"
#include "zarvo_sim/model.hpp"

namespace cbtest {

class Gimbal {
  public:
    Gimbal(cbstandin::DeviceSpec spec, zarvo::sim::AckPolicy policy,
           std::chrono::milliseconds push_period = std::chrono::milliseconds(50));
    ~Gimbal();
    Gimbal(const Gimbal&) = delete;
    Gimbal& operator=(const Gimbal&) = delete;

    cbstandin::Device& device() { return *device_; }
    // Where the model's axes are now.
    zarvo::Attitude attitude();
    // The frames the gimbal has received, in order.
    std::vector<zarvo::Frame> received();

  private:
    struct State {
        std::mutex lock;
        zarvo::sim::GimbalModel model;
        zarvo::StreamDecoder decoder;
        std::vector<zarvo::Frame> frames;
        explicit State(zarvo::sim::AckPolicy policy)
            : model(policy, zarvo::sim::Clock::now(), 0x0100) {}
    };

    std::shared_ptr<State> state_;
    std::shared_ptr<cbstandin::Device> device_;
    std::mutex stop_lock_;
    std::condition_variable stop_changed_;
    bool stop_ = false;
    std::thread pusher_;
};

}  // namespace cbtest
