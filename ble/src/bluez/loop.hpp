#pragma once
// One thread that owns the D-Bus connection and does every D-Bus operation of the backend.
// sd-bus is not thread-safe, so other threads only hand work to this one (`post`) and get
// their answers back through completion callbacks that run here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/central.hpp"

namespace ble::bluez {

class Loop {
  public:
    using Task = std::function<void(Loop&)>;
    using Done = std::function<void(Result<void>)>;
    using Args = std::function<void(sdbus::MethodCall&)>;
    using Reply = std::function<void(sdbus::MethodReply&)>;

    Loop();
    ~Loop();  // stops the thread; pending calls complete with a failure first
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts the thread, which creates the connection and runs `init` before anything else.
    // `init` returns false to stop the loop at once.
    void start(std::function<std::unique_ptr<sdbus::IConnection>()> connect,
               std::function<bool(Loop&)> init);

    // Runs `task` on the loop thread; once the loop has ended, at once on the caller's thread
    // (where `call` then fails at once). Any thread.
    void post(Task task);

    // Loop thread only from here on.
    sdbus::IConnection& connection() { return *connection_; }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // An asynchronous method call to BlueZ. `done` runs exactly once on the loop thread: with
    // the reply (after `reply` has read it), the D-Bus error as a failure, or a failure when
    // the loop ends first. Errors named in `tolerated` mean that what the call asks for already
    // holds (AlreadyConnected, say) and count as success.
    void call(const std::string& path, const std::string& interface, const std::string& method,
              const Args& args, std::chrono::milliseconds timeout, Done done, Reply reply = nullptr,
              std::vector<std::string> tolerated = {}) {
        call_to("org.bluez", path, interface, method, args, timeout, std::move(done),
                std::move(reply), std::move(tolerated));
    }
    void call_to(const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, const Args& args,
                 std::chrono::milliseconds timeout, Done done, Reply reply = nullptr,
                 std::vector<std::string> tolerated = {});
    // Ends the loop soon. Any thread.
    void stop();
    // Lets the thread go its way, for a loop stuck in a call that never returns; this Loop must
    // then never be destroyed.
    void abandon() { thread_.detach(); }
    void add_match(const std::string& rule, std::function<void(sdbus::Message&)> handler);

    // Watches a socket of our own (the sockets BlueZ hands out for a characteristic) in the
    // same poll as the bus: `ready` runs on this thread with the poll's revents whenever any of
    // `events` (or a hang-up or error) is pending, until `unwatch`. The id names the watch,
    // since a closed descriptor's number comes back with the next one opened.
    using Ready = std::function<void(short revents)>;
    std::uint64_t watch(int fd, short events, Ready ready);
    void unwatch(std::uint64_t id);

    // Called on the loop thread when the loop ends for good (the bus went away or the owner
    // stopped it), after pending calls were failed.
    std::function<void()> on_close;

  private:
    void run(std::function<std::unique_ptr<sdbus::IConnection>()> connect,
             std::function<bool(Loop&)> init);
    void run_tasks();
    void wake();
    void close_down(const std::string& why);
    void dispatch_watches(const std::vector<pollfd>& fds);
    sdbus::IProxy& proxy(const std::string& destination, const std::string& path);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies_;
    std::vector<sdbus::Slot> matches_;
    std::map<std::uint64_t, Done> pending_;
    struct Watch {
        int fd;
        short events;
        Ready ready;
    };
    std::map<std::uint64_t, Watch> watches_;
    std::uint64_t next_watch_ = 1;  // 0: no watch
    std::uint64_t next_call_ = 0;

    std::mutex lock_;
    std::vector<Task> tasks_;
    bool ended_ = false;  // under lock_: the thread no longer takes tasks
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopping_{false};
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace ble::bluez
