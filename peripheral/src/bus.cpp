/*
 * Ties the sd-bus system bus connection to Asio. `open` makes the connection, and `run` loops: it
 * drains sd-bus's pending work, then waits on a duplicate of the bus socket or on the `wake_`
 * timer, whichever comes first, until `stop` or cancellation. `call` sends an asynchronous method
 * call through a cached proxy and suspends on a one-shot that the reply callback fills. That
 * callback runs from `processPendingRequest` inside `run`, so a call only completes while `run` is
 * dispatching. `stopping_` and `wake_` are what `stop`, `kick` and `run` share.
 */
#include "bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ble/asio.hpp"
#include "ble/one_shot.hpp"

namespace zarvo::peripheral {

using asio::as_tuple;

// sd-bus reports a failed connection by throwing, and this turns it into the error text.
expected<std::unique_ptr<Bus>, std::string> Bus::open(asio::any_io_executor executor) {
    try {
        return std::make_unique<Bus>(executor, sdbus::createSystemBusConnection());
    } catch (const sdbus::Error& e) {
        return unexpected("no D-Bus system bus (" + e.getMessage() + ")");
    }
}

Bus::Bus(asio::any_io_executor executor, std::unique_ptr<sdbus::IConnection> connection)
    : executor_(executor), connection_(std::move(connection)), wake_(executor) {}

asio::awaitable<std::string> Bus::run() {
    using namespace asio::experimental::awaitable_operators;
    try {
        // Asio gets its own descriptor of the bus socket, so closing it leaves sd-bus's alone.
        asio::posix::stream_descriptor socket(executor_,
                                              ::dup(connection_->getEventLoopPollData().fd));
        while (!stopping_) {
            // The loser of a race ends here rather than dispatching on for nobody.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) break;
            // Each `true` means one request was processed, so this empties the queue before
            // deciding what to wait for.
            while (connection_->processPendingRequest()) {
            }
            // A handler run just above may have called `stop`.
            if (stopping_) break;
            const auto poll = connection_->getEventLoopPollData();
            const int ms = poll.getPollTimeout();
            // A negative timeout means sd-bus has no deadline; the loop then wakes at least hourly
            // anyway.
            wake_.expires_after(ms < 0 ? std::chrono::milliseconds(std::chrono::hours(1))
                                       : std::chrono::milliseconds(ms));
            // Only one direction is waited on: writability while sd-bus has output queued,
            // readability otherwise.
            const auto what = (poll.events & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                                      : asio::posix::descriptor_base::wait_read;
            // `as_tuple` keeps errors from throwing, so a timer cancelled by `kick` ends the race
            // quietly and the loop recomputes the poll data.
            co_await (socket.async_wait(what, as_tuple(asio::use_awaitable)) ||
                      wake_.async_wait(as_tuple(asio::use_awaitable)));
        }
    } catch (const sdbus::Error& e) {
        co_return "the D-Bus system bus failed (" + e.getMessage() + ")";
    } catch (const std::exception& e) {
        co_return std::string("the D-Bus system bus failed (") + e.what() + ")";
    }
    // An empty reason means the loop ended through `stop` or cancellation, not a bus failure.
    co_return std::string{};
}

void Bus::stop() {
    stopping_ = true;
    // Without the kick, the loop would see the flag only when the socket or timer next fired.
    kick();
}

void Bus::kick() {
    wake_.cancel();
}

sdbus::IProxy& Bus::proxy(const std::string& destination, const std::string& path) {
    // One proxy per destination and path; the first use inserts an empty slot, which is then
    // filled.
    auto& slot = proxies_[{destination, path}];
    if (!slot) slot = sdbus::createProxy(*connection_, destination, path);
    return *slot;
}

asio::awaitable<Bus::Reply> Bus::call(const std::string& destination, const std::string& path,
                                      const std::string& interface, const std::string& method,
                                      std::function<void(sdbus::MethodCall&)> args,
                                      std::chrono::milliseconds timeout) {
    // The callback holds its own copy of the shared handle, so it can fill the one-shot after this
    // frame has suspended.
    auto pending = ble::one_shot<Reply>();
    try {
        auto& target = proxy(destination, path);
        auto message = target.createMethodCall(interface, method);
        if (args) args(message);
        target.callMethod(
            message,
            [pending](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (error)
                    pending->set(unexpected(error->getName() + ": " + error->getMessage()));
                else
                    pending->set(reply);
            },
            std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    } catch (const sdbus::Error& e) {
        // Failures while building or sending the call return at once, without waiting.
        co_return unexpected(e.getName() + ": " + e.getMessage());
    }
    // The message was queued outside a D-Bus callback, so the loop must look again and wait for
    // writability.
    kick();
    std::optional<Reply> answer;
    try {
        answer = co_await pending->wait();
    } catch (const boost::system::system_error&) {
    }
    // A `system_error` from the wait leaves no answer, which is reported as abandoned.
    if (!answer) co_return unexpected(std::string("the call was abandoned"));
    co_return std::move(*answer);
}

sdbus::Slot Bus::match(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
    // The match lasts as long as the returned slot, so callers have to keep it.
    return connection_->addMatch(rule, std::move(handler));
}

}  // namespace zarvo::peripheral
