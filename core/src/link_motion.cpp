// Requests and motion over an open connection: sending, cancellable sleeps, the speed stream
// with its stop sequence, acknowledged absolute moves and holding in place.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "alarm.hpp"
#include "ble/asio.hpp"
#include "link_state.hpp"
#include "zarvo/link.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/seconds.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr int kMoveTries = 3;
constexpr Duration kAckWait = 800ms;
constexpr Duration kSpeedPeriod = 20ms;
constexpr int kStopFrames = 5;
constexpr Duration kStopPause = 20ms;
constexpr double kHoldSeconds = 0.1;
constexpr Duration kHoldFreshness = 500ms;

// A plain sleep, ended by nothing but time.
asio::awaitable<void> pause(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A move's entry in the pending map, from registration to withdrawal. The destructor
// withdraws it too, so no path (a failed send, a lost link, an abandoned coroutine) leaves it
// behind for the dispatcher to fill.
class PendingAck {
  public:
    PendingAck(std::shared_ptr<Shared> shared, std::uint16_t seq)
        : shared_(std::move(shared)), seq_(seq), slot_(std::make_shared<Shared::AckSlot>()) {
        std::shared_ptr<Shared::AckSlot> replaced;
        {
            auto acks = shared_->acks();
            auto& entry = (*acks)[seq_];
            replaced = std::exchange(entry, slot_);
        }
        if (replaced) replaced->close();
    }
    PendingAck(const PendingAck&) = delete;
    PendingAck& operator=(const PendingAck&) = delete;
    ~PendingAck() { withdraw(); }

    // Removes the entry (only if it is still this request's) and closes the slot, so that
    // waiting on it afterwards answers at once: with the acknowledgement if one got in.
    void withdraw() {
        if (withdrawn_) return;
        withdrawn_ = true;
        {
            auto acks = shared_->acks();
            auto it = acks->find(seq_);
            if (it != acks->end() && it->second == slot_) acks->erase(it);
        }
        slot_->close();
    }

    Shared::AckSlot& slot() { return *slot_; }

  private:
    std::shared_ptr<Shared> shared_;
    std::uint16_t seq_;
    std::shared_ptr<Shared::AckSlot> slot_;
    bool withdrawn_ = false;
};

// The result code of an acknowledgement: its first payload byte, 0 when it has none.
std::optional<std::uint8_t> result_code(const std::optional<Frame>& ack) {
    if (!ack) return std::nullopt;
    return ack->payload.empty() ? std::uint8_t{0} : ack->payload[0];
}

// Waits up to 800 ms for one try's acknowledgement, or until the link is gone, then withdraws
// the entry. The result code, or nothing when no acknowledgement came.
asio::awaitable<std::optional<std::uint8_t>> acknowledgement(PendingAck& pending,
                                                             const Cancel& gone) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kAckWait);
    auto first = co_await (pending.slot().wait() || timer.async_wait(asio::use_awaitable) ||
                           gone.cancelled());
    pending.withdraw();
    if (first.index() == 0) co_return result_code(std::get<0>(first));
    // An acknowledgement that got in as the wait ended for another reason still counts.
    co_return result_code(co_await pending.slot().wait());
}

// The next tick of a 20 ms grid after the one just handled: ticks that fell due meanwhile are
// skipped, never sent late in a burst, and the grid does not drift.
Clock::time_point next_on_grid(Clock::time_point handled, Clock::time_point now) {
    auto next = handled + kSpeedPeriod;
    if (next <= now) next += kSpeedPeriod * ((now - next) / kSpeedPeriod + 1);
    return next;
}

}  // namespace

asio::awaitable<Result<void>> Zarvo::send(const Frame& frame) {
    if (!state_ || !state_->shared->connected()) co_return fail(Error::disconnected());
    co_return co_await write_frame(*state_->peripheral, state_->fff5, *state_->shared, frame);
}

asio::awaitable<Result<void>> Zarvo::sleep(Duration duration, const Cancel& cancel) {
    if (!state_) co_return fail(Error::disconnected());
    auto shared = state_->shared;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto first = co_await (timer.async_wait(asio::use_awaitable) || cancel.cancelled() ||
                           shared->gone().cancelled());
    switch (first.index()) {
        case 0:
            co_return Result<void>{};
        case 1:
            co_return fail(Error::cancelled());
        default:
            co_return fail(Error::disconnected());
    }
}

asio::awaitable<Result<void>> Zarvo::drive(const Axes& rates, double seconds,
                                           const Cancel& cancel) {
    if (auto ok = rates.check("degrees per second"); !ok)
        co_return fail(Error::invalid(ok.error()));
    if (!std::isfinite(seconds) || !(seconds > 0)) {
        co_return fail(Error::invalid(
            fmt::format("drive for a positive number of seconds, not {}", number_text(seconds))));
    }
    const auto deadline = Clock::now() + from_seconds(seconds);
    RatesAtTick until_deadline = [rates, deadline](Clock::time_point now) -> std::optional<Axes> {
        if (now >= deadline) return std::nullopt;
        return rates;
    };
    co_return co_await stream(std::move(until_deadline), cancel);
}

asio::awaitable<Result<void>> Zarvo::stream(RatesAtTick next, const Cancel& cancel) {
    if (!state_) co_return fail(Error::disconnected());
    auto shared = state_->shared;

    // One alarm for the whole stream: a tick's wait is one timer wait, which a Ctrl-C or the
    // lost link cuts short.
    // (The executor named first: the g++ 12 caveat, ble/one_shot.hpp.)
    const auto executor = co_await asio::this_coro::executor;
    detail::Alarm alarm(executor, {cancel, shared->gone()});
    auto tick = Clock::now();  // the first tick is due at once
    shared->stream_grid(tick, kSpeedPeriod);
    struct OffGrid {
        Shared& shared;
        ~OffGrid() { shared.stream_grid(std::nullopt); }
    } off_grid{*shared};
    Result<void> outcome;
    for (;;) {
        // A Ctrl-C or a lost link that is already known wins over a tick that is due.
        if (Clock::now() < tick) (void)co_await alarm.wait_until(tick);
        if (cancel.is_cancelled()) {
            outcome = fail(Error::cancelled());
            break;
        }
        if (!shared->connected()) {
            outcome = fail(Error::disconnected());
            break;
        }
        const auto rates = next(Clock::now());
        if (!rates) break;
        if (auto ok = rates->check("degrees per second"); !ok) {
            outcome = fail(Error::invalid(ok.error()));
            break;
        }
        outcome = co_await send(gimbal::speed(shared->next_seq(), true, rates->pan.value_or(0),
                                              rates->tilt.value_or(0), rates->roll.value_or(0)));
        if (!outcome) break;
        tick = next_on_grid(tick, Clock::now());
    }
    // A stream that ran its time is a success only once its stop frames went out: with the link
    // lost among them the gimbal may still be turning, which the caller must hear.
    auto stopped = co_await stop_speed();
    if (outcome && !stopped) outcome = std::move(stopped);
    co_return outcome;
}

asio::awaitable<Result<void>> Zarvo::stop_speed() {
    if (!state_) co_return fail(Error::disconnected());
    auto shared = state_->shared;
    for (int i = 0; i < kStopFrames; ++i) {
        if (auto sent = co_await send(gimbal::stop(shared->next_seq())); !sent) co_return sent;
        co_await pause(kStopPause);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<MoveAck>> Zarvo::move_to(const Axes& angles, double seconds) {
    if (!angles.any()) co_return fail(Error::invalid("give at least one of pan, tilt and roll"));
    if (auto ok = angles.check("degrees"); !ok) co_return fail(Error::invalid(ok.error()));
    if (auto ok = check_move_seconds(seconds); !ok) co_return fail(Error::invalid(ok.error()));
    if (!state_) co_return fail(Error::disconnected());
    auto shared = state_->shared;

    for (int attempt = 0; attempt < kMoveTries; ++attempt) {
        const std::uint16_t seq = shared->next_seq();
        PendingAck pending(shared, seq);  // registered before the frame goes out
        if (auto sent = co_await send(gimbal::absolute(seq, angles, seconds)); !sent)
            co_return fail(sent.error());

        if (auto code = co_await acknowledgement(pending, shared->gone())) {
            co_return *code == 0 ? MoveAck::accepted() : MoveAck::rejected(*code);
        }
        if (!shared->connected()) co_return fail(Error::disconnected());
    }
    co_return MoveAck::unconfirmed();
}

asio::awaitable<bool> Zarvo::hold_here() {
    auto reading = attitude();
    if (!reading) co_return false;
    if (Clock::now() - reading->at >= kHoldFreshness) co_return false;
    const Attitude& a = reading->attitude;
    auto held = co_await move_to(Axes{a.pan, a.tilt, a.roll}, kHoldSeconds);
    co_return held.has_value();
}

}  // namespace zarvo
