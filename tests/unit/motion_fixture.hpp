#pragma once
// A connection to a scripted gimbal for the tests of motion and of the player: a Zarvo
// assembled by hand around a peripheral that records every frame written to it (with the
// time), answers absolute moves as the test says, from another thread as the notification
// reader would, and can push attitudes, stall a write or fail writes.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../core/src/link_state.hpp"
#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "zarvo/duml.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/link.hpp"

namespace motion_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Written {
    Clock::time_point at;  // when the write began
    zarvo::Frame frame;
};

// How the gimbal answers the n-th absolute move (from 0): a result code after a delay, or
// nothing.
struct Answer {
    std::optional<std::uint8_t> code = 0;  // nothing: no acknowledgement
    std::chrono::milliseconds after{0};
    bool empty_payload = false;
};

inline bool is_absolute(const zarvo::Frame& f) {
    return f.cmd_set == zarvo::gimbal::kGimbalSet && f.cmd_id == zarvo::gimbal::kAbsolute;
}
inline bool is_speed(const zarvo::Frame& f) {
    return f.cmd_set == zarvo::gimbal::kGimbalSet && f.cmd_id == zarvo::gimbal::kSpeed &&
           f.payload.size() == 7 && f.payload[6] == zarvo::gimbal::kSpeedOn;
}
inline bool is_stop(const zarvo::Frame& f) {
    return f.cmd_set == zarvo::gimbal::kGimbalSet && f.cmd_id == zarvo::gimbal::kSpeed &&
           f.payload == std::vector<std::uint8_t>(7, 0);
}

// The gimbal's attitude push for these angles, as the dispatcher receives it.
inline zarvo::Frame attitude_push(double pan, double tilt, double roll) {
    auto tenths = [](double v) { return static_cast<std::uint16_t>(zarvo::gimbal::tenths(v)); };
    const std::uint16_t t = tenths(tilt), r = tenths(roll), p = tenths(pan);
    zarvo::Frame f{.sender = zarvo::gimbal::kGimbal,
                   .receiver = zarvo::gimbal::kTool,
                   .seq = 0,
                   .flags = 0,
                   .cmd_set = zarvo::gimbal::kGimbalSet,
                   .cmd_id = zarvo::gimbal::kAttitudePush};
    f.payload = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                 static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8),
                 static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)};
    return f;
}

class ScriptedGimbal : public ble::Peripheral {
  public:
    ScriptedGimbal(asio::any_io_executor background, std::shared_ptr<zarvo::Shared> shared)
        : background_(std::move(background)), shared_(std::move(shared)) {}

    // Script --------------------------------------------------------------------------------
    // The answer to each absolute move in turn; moves beyond the list get `otherwise`.
    void answers(std::vector<Answer> list, Answer otherwise = {}) {
        std::lock_guard g(lock_);
        answers_ = std::move(list);
        otherwise_ = otherwise;
    }
    // The `n`-th write (from 0) takes `how_long` before it completes.
    void stall_write(std::size_t n, std::chrono::milliseconds how_long) {
        std::lock_guard g(lock_);
        stall_ = {n, how_long};
    }
    // Every stop frame from the `n`-th one (from 0) on fails with `failure`.
    void fail_stops_from(std::size_t n, ble::Failure failure) {
        std::lock_guard g(lock_);
        failing_stops_ = {n, std::move(failure)};
    }
    // Every write from the `n`-th one on fails with `failure`.
    void fail_writes_from(std::size_t n, ble::Failure failure) {
        std::lock_guard g(lock_);
        failing_ = {n, std::move(failure)};
    }

    // What was written --------------------------------------------------------------------
    std::vector<Written> written() const {
        std::lock_guard g(lock_);
        return written_;
    }
    std::size_t write_calls() const {
        std::lock_guard g(lock_);
        return calls_;
    }

    // The interface -------------------------------------------------------------------------
    std::string id() const override { return "scripted"; }
    asio::awaitable<ble::Result<std::optional<ble::PeripheralProperties>>> properties() override {
        co_return std::optional<ble::PeripheralProperties>{};
    }
    asio::awaitable<ble::Result<void>> connect() override { co_return ble::Result<void>{}; }
    asio::awaitable<ble::Result<void>> discover_services() override {
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<std::vector<ble::Characteristic>>> characteristics() override {
        co_return std::vector<ble::Characteristic>{};
    }
    asio::awaitable<ble::Result<ble::StreamPtr<ble::Notification>>> notifications() override {
        co_return ble::fail(ble::Failure::Kind::NotSupported, "scripted");
    }
    asio::awaitable<ble::Result<void>> subscribe(const ble::Characteristic&) override {
        co_return ble::Result<void>{};
    }
    asio::awaitable<ble::Result<void>> disconnect() override { co_return ble::Result<void>{}; }

    asio::awaitable<ble::Result<void>> write_without_response(
        const ble::Characteristic&, std::vector<std::uint8_t> bytes) override {
        const auto at = Clock::now();
        std::optional<std::chrono::milliseconds> stall;
        std::optional<ble::Failure> failure;
        std::optional<Answer> answer;
        auto frame = zarvo::Frame::decode(bytes);
        if (!frame) throw std::logic_error("the link wrote bytes that are not one frame");
        {
            std::lock_guard g(lock_);
            const std::size_t n = calls_++;
            if (stall_ && stall_->first == n) stall = stall_->second;
            if (failing_ && n >= failing_->first) failure = failing_->second;
            if (failing_stops_ && is_stop(*frame) && stops_++ >= failing_stops_->first)
                failure = failing_stops_->second;
            if (!failure) {
                written_.push_back({at, *frame});
                if (is_absolute(*frame)) {
                    answer = absolutes_ < answers_.size() ? answers_[absolutes_] : otherwise_;
                    ++absolutes_;
                }
            }
        }
        if (stall) {
            asio::steady_timer timer(co_await asio::this_coro::executor, *stall);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (failure) co_return ble::fail(*failure);
        if (answer && answer->code) reply(*frame, *answer);
        co_return ble::Result<void>{};
    }

  private:
    // The acknowledgement goes through the link's own dispatcher, from a worker thread.
    void reply(const zarvo::Frame& request, const Answer& answer) {
        zarvo::Frame ack{.sender = zarvo::gimbal::kGimbal,
                         .receiver = zarvo::gimbal::kTool,
                         .seq = request.seq,
                         .flags = zarvo::gimbal::kResponse,
                         .cmd_set = zarvo::gimbal::kGimbalSet,
                         .cmd_id = zarvo::gimbal::kAbsolute,
                         .payload = {}};
        if (!answer.empty_payload) ack.payload = {*answer.code};
        auto timer = std::make_shared<asio::steady_timer>(background_, answer.after);
        timer->async_wait([timer, shared = shared_, ack](const boost::system::error_code&) mutable {
            shared->handle(std::move(ack));
        });
    }

    asio::any_io_executor background_;
    std::shared_ptr<zarvo::Shared> shared_;
    mutable std::mutex lock_;
    std::vector<Answer> answers_;
    Answer otherwise_;
    std::size_t absolutes_ = 0;
    std::optional<std::pair<std::size_t, std::chrono::milliseconds>> stall_;
    std::optional<std::pair<std::size_t, ble::Failure>> failing_;
    std::optional<std::pair<std::size_t, ble::Failure>> failing_stops_;
    std::size_t stops_ = 0;
    std::size_t calls_ = 0;
    std::vector<Written> written_;
};

// The command's task runs on the test's thread, acknowledgements and attitude pushes arrive
// from a worker pool, as in the program.
class Connection {
  public:
    static constexpr std::uint16_t kFirstSeq = 0xFFFE;  // wraps during the tests

    Connection() {
        shared = std::make_shared<zarvo::Shared>(kFirstSeq);
        gimbal = std::make_shared<ScriptedGimbal>(pool.get_executor(), shared);
        zarvo = std::make_unique<zarvo::Zarvo>(
            zarvo::Zarvo::State::assemble(std::make_unique<zarvo::Zarvo::State>(
                zarvo::Found{.id = "scripted", .name = "Zarvo-SC"}, std::nullopt, gimbal,
                ble::Characteristic{.uuid = zarvo::fff5_uuid(), .service_uuid = zarvo::fff0_uuid()},
                shared)));
    }
    ~Connection() {
        stop_pushing();
        pool.join();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result.emplace(std::move(value));
        });
        ctx.restart();
        ctx.run_for(60s);
        if (failure) std::rethrow_exception(failure);
        if (!result) throw std::runtime_error("the task did not finish");
        return std::move(*result);
    }

    // Runs `action` on a worker thread `after` from now.
    void at(std::chrono::milliseconds after, std::function<void()> action) {
        auto timer = std::make_shared<asio::steady_timer>(pool, after);
        timer->async_wait(
            [timer, action = std::move(action)](const boost::system::error_code&) { action(); });
    }

    // The gimbal pushes its attitude every 20 ms through the dispatcher, from another thread.
    void push_attitude(double pan, double tilt, double roll) {
        pusher_ = std::thread([this, pan, tilt, roll] {
            while (!stop_.load()) {
                shared->handle(attitude_push(pan, tilt, roll));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void stop_pushing() {
        stop_.store(true);
        if (pusher_.joinable()) pusher_.join();
    }

    std::size_t pending_acks() { return shared->acks()->size(); }

    asio::io_context ctx;
    asio::thread_pool pool{2};
    std::shared_ptr<zarvo::Shared> shared;
    std::shared_ptr<ScriptedGimbal> gimbal;
    std::unique_ptr<zarvo::Zarvo> zarvo;

  private:
    std::thread pusher_;
    std::atomic<bool> stop_{false};
};

// The frames of one kind, in order.
template <class Pred>
std::vector<Written> only(const std::vector<Written>& all, Pred pred) {
    std::vector<Written> out;
    for (const auto& w : all)
        if (pred(w.frame)) out.push_back(w);
    return out;
}

}  // namespace motion_test
