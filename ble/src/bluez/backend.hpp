#pragma once
// The BlueZ backend's shared state, and the two ways its coroutines reach BlueZ: a method call
// answered on the loop thread, and the sockets of AcquireNotify and AcquireWrite.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/bluez.hpp"
#include "loop.hpp"
#include "model.hpp"
#include "sockets.hpp"

namespace ble::bluez {

struct Backend {
    explicit Backend(const Options& o) : options(o) {}
    Options options;
    Model model;
    std::string bluez_owner;  // loop thread only: BlueZ's unique name on the bus
    Sockets sockets;
    Loop loop;  // last: its thread has stopped before the rest goes

    void trace(const std::string& line) const {
        if (options.trace) options.trace("BlueZ: " + line);
    }
};

using BackendPtr = std::shared_ptr<Backend>;

// (A constructor rather than aggregate initialisation: the g++ 12 caveat, ble/one_shot.hpp.)
struct CallSpec {
    CallSpec(std::string path, std::string interface, std::string method, Loop::Args args,
             std::chrono::milliseconds timeout, std::vector<std::string> tolerated = {})
        : path(std::move(path)),
          interface(std::move(interface)),
          method(std::move(method)),
          args(std::move(args)),
          timeout(timeout),
          tolerated(std::move(tolerated)) {}
    std::string path;
    std::string interface;
    std::string method;
    Loop::Args args;
    std::chrono::milliseconds timeout;
    std::vector<std::string> tolerated;
};

// Calls a BlueZ method from the loop thread and waits for its answer here. Can be abandoned
// (raced); the answer is then dropped when it comes.
asio::awaitable<Result<void>> invoke(BackendPtr backend, CallSpec spec);

// AcquireNotify or AcquireWrite for a characteristic of `device`: the socket BlueZ hands out,
// watched by the loop from the moment it arrives (so that an abandoned caller leaves nothing
// unwatched). For AcquireWrite the write route gets its outcome on the loop thread whatever
// becomes of the caller.
asio::awaitable<Result<SocketPtr>> acquire(BackendPtr backend, std::string characteristic,
                                           std::string device, bool notify);

// 0000fff4-0000-1000-8000-00805f9b34fb → FFF4, for the trace.
std::string short_name(const Uuid& uuid);

}  // namespace ble::bluez
