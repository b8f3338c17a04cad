/*
 * Runs one thread that owns the sd-bus connection and everything made on it: it connects, lets the
 * caller's init register matches and make its first calls, then polls the bus, an eventfd and any
 * descriptor watches until stopped. Other threads reach it through post, which queues a task under
 * the lock and writes the eventfd; watches, matches, proxies and pending calls carry no lock. Each
 * call_to keeps its completion in pending_ under an id, so a completion runs once: from the reply,
 * from a failure at send time, or from close_down with the closing reason.
 */
#include "loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "../thread_signals.hpp"
#include "errors.hpp"

namespace ble::bluez {

Loop::Loop() {
    // Non-blocking, so wake never blocks the posting thread and a read here never stalls the loop.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Loop::~Loop() {
    // stopping_ is set before wake, so the thread sees it once poll returns. The descriptor is
    // closed only after join, because the thread polls it.
    stopping_.store(true, std::memory_order_release);
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Loop::start(std::function<std::unique_ptr<sdbus::IConnection>()> connect,
                 std::function<bool(Loop&)> init) {
    thread_ = std::thread([this, connect = std::move(connect), init = std::move(init)]() mutable {
        block_ending_signals();
        run(std::move(connect), std::move(init));
    });
}

void Loop::wake() {
    const std::uint64_t one = 1;
    // Adds one to the counter. A failed write is ignored: with a non-blocking eventfd it fails
    // only when the counter is already high, so a wake-up is pending anyway.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Loop::post(Task task) {
    {
        std::lock_guard g(lock_);
        // Checked under the same lock that close_down holds to set ended_ and take the queue. A
        // task is therefore either queued before the end or run below, never left behind.
        if (!ended_) {
            tasks_.push_back(std::move(task));
            wake();
            return;
        }
    }
    // After the end, the task runs at once on the posting thread.
    task(*this);
}

void Loop::run_tasks() {
    std::vector<Task> tasks;
    {
        std::lock_guard g(lock_);
        // Swapped out, so tasks run without the lock; tasks they post wait for the next round.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
        try {
            t(*this);
        } catch (...) {
            // A task reports its own failures through its completion; nothing may end the loop.
        }
    }
}

void Loop::run(std::function<std::unique_ptr<sdbus::IConnection>()> connect,
               std::function<bool(Loop&)> init) {
    bool ready = false;
    try {
        // connect may return null, as open's factory does on failure.
        connection_ = connect();
        ready = connection_ && init(*this);
    } catch (...) {
        ready = false;
    }
    if (!ready) {
        close_down("the D-Bus connection could not be set up");
        return;
    }
    std::string why = "the backend was closed";
    std::vector<pollfd> fds;
    try {
        while (!stopping_.load(std::memory_order_acquire)) {
            run_tasks();
            // Handles every message already waiting before polling again; false means there is
            // nothing left.
            while (connection_->processPendingRequest()) {
            }
            // The descriptor list is rebuilt each round, because tasks and handlers add and remove
            // watches.
            auto poll_data = connection_->getEventLoopPollData();
            fds.clear();
            fds.push_back({poll_data.fd, poll_data.events, 0});
            fds.push_back({wake_fd_, POLLIN, 0});
            for (const auto& [id, w] : watches_) fds.push_back({w.fd, w.events, 0});
            // EINTR just starts another round. The timeout comes from sd-bus, so pending call
            // limits expire on time.
            if (::poll(fds.data(), fds.size(), poll_data.getPollTimeout()) < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                // One read resets the eventfd counter to zero, however many posts added to it.
                [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
            }
            dispatch_watches(fds);
        }
    } catch (const sdbus::Error& e) {
        why = "the D-Bus system bus went away (" + e.getMessage() + ")";
    } catch (const std::exception& e) {
        why = std::string("the D-Bus connection failed (") + e.what() + ")";
    }
    close_down(why);
}

void Loop::dispatch_watches(const std::vector<pollfd>& fds) {
    // The watches were listed in id order after the bus and the wake-up; a handler may end
    // any watch, its own included, so each is looked up again before it runs.
    std::size_t i = 2;
    std::vector<std::pair<std::uint64_t, short>> due;
    for (const auto& [id, w] : watches_) {
        if (i >= fds.size()) break;
        if (fds[i].revents) due.push_back({id, fds[i].revents});
        ++i;
    }
    for (auto [id, revents] : due) {
        auto it = watches_.find(id);
        if (it == watches_.end()) continue;
        // A copy, so the handler survives even if it unwatches itself and its map entry is
        // destroyed mid-call.
        auto ready = it->second.ready;
        try {
            ready(revents);
        } catch (...) {
            // A socket's handler reports its own failures; nothing may end the loop.
        }
    }
}

std::uint64_t Loop::watch(int fd, short events, Ready ready) {
    // Ids are never reused, so a stale id in unwatch or in the due list cannot reach a newer
    // watch.
    const auto id = next_watch_++;
    watches_.emplace(id, Watch{fd, events, std::move(ready)});
    return id;
}

void Loop::unwatch(std::uint64_t id) {
    // An unknown id is a no-op.
    watches_.erase(id);
}

void Loop::close_down(const std::string& why) {
    // Set first, so call_to from now on fails at once instead of adding to pending_.
    closed_.store(true, std::memory_order_release);
    std::vector<Task> late;
    {
        std::lock_guard g(lock_);
        ended_ = true;
        late.swap(tasks_);
    }
    // Moved out before any completion runs, so a completion that starts a call finds an empty map.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, done] : pending) done(fail(Failure::Kind::Other, why));
    for (auto& t : late) {
        try {
            t(*this);
        } catch (...) {
        }
    }
    if (on_close) on_close();
    // Matches and proxies are dropped before the connection they were made on.
    watches_.clear();
    matches_.clear();
    proxies_.clear();
    connection_.reset();
}

sdbus::IProxy& Loop::proxy(const std::string& destination, const std::string& path) {
    // One proxy per destination and path, made on first use and reused.
    auto& slot = proxies_[{destination, path}];
    if (!slot) slot = sdbus::createProxy(*connection_, destination, path);
    return *slot;
}

void Loop::stop() {
    stopping_.store(true, std::memory_order_release);
    wake();
}

void Loop::call_to(const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& method, const Args& args,
                   std::chrono::milliseconds timeout, Done done, Reply reply,
                   std::vector<std::string> tolerated) {
    if (closed()) {
        done(fail(Failure::Kind::Other, "the D-Bus connection to BlueZ is closed"));
        return;
    }
    const auto id = next_call_++;
    try {
        auto& target = proxy(destination, path);
        auto message = target.createMethodCall(interface, method);
        if (args) args(message);
        auto on_reply = [this, id, timeout, reply = std::move(reply),
                         tolerated = std::move(tolerated)](sdbus::MethodReply& answer,
                                                           const sdbus::Error* error) {
            // A reply whose id is gone, because close_down already failed its call, is ignored.
            auto it = pending_.find(id);
            if (it == pending_.end()) return;
            auto finish = std::move(it->second);
            pending_.erase(it);
            // A tolerated error name finishes the call as a success, without reading a reply.
            if (error && std::find(tolerated.begin(), tolerated.end(), error->getName()) !=
                             tolerated.end()) {
                finish({});
                return;
            }
            if (error) {
                finish(unexpected<Failure>(
                    failure_of(error->getName(), error->getMessage(), timeout)));
                return;
            }
            try {
                // A reply that does not hold what the reader expects becomes a failure rather than
                // ending the loop.
                if (reply) reply(answer);
            } catch (const std::exception& e) {
                finish(fail(Failure::Kind::Other,
                            std::string("unexpected reply from BlueZ: ") + e.what()));
                return;
            }
            finish({});
        };
        target.callMethod(message, std::move(on_reply),
                          std::chrono::duration_cast<std::chrono::microseconds>(timeout));
        // Stored after callMethod returns. Its reply is handled only inside processPendingRequest
        // on this thread, so the entry exists before the reply can look for it.
        pending_.emplace(id, std::move(done));
    } catch (const sdbus::Error& e) {
        done(unexpected<Failure>(failure_of(e.getName(), e.getMessage(), timeout)));
    } catch (const std::exception& e) {
        done(fail(Failure::Kind::Other, e.what()));
    }
}

void Loop::add_match(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
    // The returned slot is kept to keep the match registered; close_down drops it.
    matches_.push_back(connection_->addMatch(rule, std::move(handler)));
}

}  // namespace ble::bluez
