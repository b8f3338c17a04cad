#pragma once
// What the BlueZ backend's tests share: a bus with BlueZ mocked on it, and running the
// backend's awaitables to completion on this thread.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ble/asio.hpp"
#include "ble/bluez.hpp"
#include "ble/central.hpp"
#include "bluez_bus.hpp"

namespace bluez_test {

inline constexpr const char* kGimbal = "C0:FF:EE:00:00:01";

// One Zarvo-SC, known to BlueZ and in range (with `settings` added to its own, such as
// `"acquire": false`), plus whatever `more` adds to the devices list.
inline std::string one_gimbal(const std::string& more = "", const std::string& settings = "") {
    return std::string(R"({"devices": [{"address": "C0:FF:EE:00:00:01", "name": "Zarvo-SC",)"
                       R"( "rssi": -52, "uuids": ["0000FFF0-0000-1000-8000-00805F9B34FB"],)"
                       R"( "attitude": [10.0, -5.0, 1.5], "push_ms": 50)") +
           (settings.empty() ? "" : ", " + settings) + "}" + (more.empty() ? "" : ", " + more) +
           "]}";
}

class BackendTest : public ::testing::Test {
  protected:
    void TearDown() override {
        manager_.reset();
        bus_.reset();
        std::lock_guard g(trace_lock_);
        trace_.clear();
    }

    // Starts the bus and BlueZ with `parameters`, then the backend on it.
    void start(const std::string& parameters, ble::bluez::Options options = {}) {
        bus_ = std::make_unique<BluezBus>(parameters);
        bus_->use_in_this_process();
        options.trace = [this](const std::string& line) {
            std::lock_guard g(trace_lock_);
            trace_.push_back(line);
        };
        auto manager = ble::bluez::open(options);
        ASSERT_TRUE(manager) << manager.error().message();
        manager_ = *manager;
    }

    template <class T>
    T await(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto done = asio::co_spawn(context_, std::move(op), asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the backend did not answer in time");
            context_.restart();
            if (context_.run_one_for(std::chrono::milliseconds(5)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done.get();
    }

    ble::AdapterPtr first_adapter() {
        auto adapters = await(manager_->adapters());
        if (!adapters || adapters->empty()) throw std::runtime_error("no adapter");
        return adapters->front();
    }

    // What the backend's trace said so far.
    std::vector<std::string> trace() {
        std::lock_guard g(trace_lock_);
        return trace_;
    }

    asio::io_context context_;
    std::mutex trace_lock_;
    std::vector<std::string> trace_;
    std::unique_ptr<BluezBus> bus_;
    ble::ManagerPtr manager_;
};

}  // namespace bluez_test
