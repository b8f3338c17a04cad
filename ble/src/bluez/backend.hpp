#pragma once
// The BlueZ backend's shared state, and the two ways its coroutines reach BlueZ: a method call
// answered on the loop thread, and the sockets of AcquireNotify and AcquireWrite.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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
// kept in `Backend::sockets` from the moment it arrives (so that an abandoned caller leaves
// nothing open when the link ends). A write socket is watched by the loop for its hang-up; a
// notification socket waits for `read_on`. For AcquireWrite the write route gets its outcome on
// the loop thread whatever becomes of the caller.
asio::awaitable<Result<SocketPtr>> acquire(BackendPtr backend, std::string characteristic,
                                           std::string device, bool notify);

// Reads the socket of an AcquireNotify on `executor`, where its subscriber runs: each
// notification goes from the socket to the device's streams without another thread. The reader
// ends with the socket (closed here, or by BlueZ when the link goes, which it reports to the
// loop). False when the socket cannot be watched there (it is then closed).
bool read_on(const asio::any_io_executor& executor, const BackendPtr& backend,
             const SocketPtr& socket);

// Waits until `socket` takes a write again (BlueZ has read what filled it), it is closed, or
// `deadline` passes.
asio::awaitable<void> until_writable(SocketPtr socket,
                                     std::chrono::steady_clock::time_point deadline);

// 0000fff4-0000-1000-8000-00805f9b34fb → FFF4, for the trace.
std::string short_name(const Uuid& uuid);

}  // namespace ble::bluez
