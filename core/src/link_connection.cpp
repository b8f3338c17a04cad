// The connection: set-up, the background tasks, writing frames, and closing.

#include <cmath>
#include <exception>
#include <functional>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alarm.hpp"
#include "ble/asio.hpp"
#include "link_state.hpp"
#include "link_wait.hpp"
#include "zarvo/link.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr Duration kConnectLimit = 15s;
constexpr Duration kDiscoveryLimit = 10s;
constexpr Duration kFirstFrameWait = 1500ms;
constexpr Duration kHeartbeatPeriod = 1s;
// A tick observed later than this counts as missed: the next one comes a period after it.
constexpr Duration kLateTick = 5ms;

// Disconnecting after a failed set-up is tolerated to fail.
asio::awaitable<void> disconnect_quietly(ble::PeripheralPtr peripheral) {
    (void)co_await peripheral->disconnect();
}

// Connect (15 s) then discover services (10 s), both raced against the user's token. A step
// that runs out of time or is cancelled is abandoned where it runs (on `background`).
asio::awaitable<Result<void>> connect_and_discover(ble::PeripheralPtr peripheral,
                                                   asio::any_io_executor background,
                                                   const Cancel& cancel) {
    // The calls are named, not written inside the co_await (the g++ 12 caveat,
    // ble/one_shot.hpp).
    auto connect = [peripheral] { return peripheral->connect(); };
    auto discover = [peripheral] { return peripheral->discover_services(); };
    auto connected =
        co_await detail::bounded<void>(background, kConnectLimit, cancel, std::move(connect));
    if (connected.end == detail::WaitEnd::TimedOut)
        co_return fail(Error::timeout("the connection"));
    if (connected.end == detail::WaitEnd::Cancelled) co_return fail(Error::cancelled());
    if (!*connected.answer) co_return fail(from_ble(connected.answer->error()));

    auto discovered =
        co_await detail::bounded<void>(background, kDiscoveryLimit, cancel, std::move(discover));
    if (discovered.end == detail::WaitEnd::TimedOut)
        co_return fail(Error::timeout("GATT service discovery"));
    if (discovered.end == detail::WaitEnd::Cancelled) co_return fail(Error::cancelled());
    if (!*discovered.answer) co_return fail(from_ble(discovered.answer->error()));
    co_return Result<void>{};
}

// The notification reader: the gimbal's byte stream on FFF4, reassembled and dispatched.
asio::awaitable<void> read_notifications(ble::StreamPtr<ble::Notification> stream,
                                         std::shared_ptr<Shared> shared) {
    StreamDecoder decoder;
    const ble::Uuid fff4 = fff4_uuid();
    for (;;) {
        auto item = co_await stream->next();
        if (!item) {
            shared->mark_gone();
            co_return;
        }
        if (ble::normalise_uuid(item->uuid) != fff4) continue;
        for (Frame& frame : decoder.push(item->value)) shared->handle(std::move(frame));
    }
}

// The disconnect watcher: the adapter's word that this peripheral is gone.
asio::awaitable<void> watch_disconnect(ble::StreamPtr<ble::CentralEvent> events,
                                       std::shared_ptr<Shared> shared, std::string id) {
    for (;;) {
        auto event = co_await events->next();
        if (!event) co_return;  // no more events: the link itself may still be fine
        if (event->kind == ble::CentralEvent::Kind::DeviceDisconnected && event->id == id) {
            shared->mark_gone();
            co_return;
        }
    }
}

// One heartbeat a second, the first at once; a late tick delays the ones after it. While speed
// frames stream, each waits for the stream's next tick (at most one period later) and goes out
// in the same wake-up.
asio::awaitable<void> heartbeat(std::shared_ptr<Shared> shared, ble::PeripheralPtr peripheral,
                                ble::Characteristic fff5, Cancel abort) {
    // (The executor named first: the g++ 12 caveat, ble/one_shot.hpp.)
    const auto executor = co_await asio::this_coro::executor;
    detail::Alarm alarm(executor, {shared->gone(), abort});
    auto due = Clock::now();
    for (;;) {
        const auto target = shared->on_stream_grid(due);
        (void)co_await alarm.wait_until(target);
        // The flags, not the alarm: an abort may reach this task through its race first.
        if (shared->gone().is_cancelled() || abort.is_cancelled()) co_return;
        const auto now = Clock::now();
        due = now > target + kLateTick ? now + kHeartbeatPeriod : due + kHeartbeatPeriod;

        auto written =
            co_await write_frame(*peripheral, fff5, *shared, gimbal::heartbeat(shared->next_seq()));
        if (written) continue;
        if (shared->tracing()) shared->trace("heartbeat: " + written.error().display());
        if (written.error().is(Error::Kind::Disconnected)) {
            shared->mark_gone();
            co_return;
        }
    }
}

asio::awaitable<void> until_aborted(asio::awaitable<void> work, Cancel abort) {
    try {
        co_await (std::move(work) || abort.cancelled());
    } catch (const std::exception&) {
        // A task that failed inside has nothing to report to; the connection goes on.
    }
}

// Each task runs on a strand of its own, so the two sides of its race never run at once.
// `work(abort)` gives the task, which may also watch the token it is aborted by.
template <class Work>
TaskHandle start_task(const asio::any_io_executor& executor, Work work) {
    TaskHandle handle;
    asio::co_spawn(asio::make_strand(executor), until_aborted(work(handle.token()), handle.token()),
                   asio::detached);
    return handle;
}

const ble::Characteristic* find_characteristic(const std::vector<ble::Characteristic>& all,
                                               const ble::Uuid& uuid) {
    const ble::Uuid fff0 = fff0_uuid();
    for (const auto& c : all)
        if (ble::normalise_uuid(c.uuid) == uuid && ble::normalise_uuid(c.service_uuid) == fff0)
            return &c;
    return nullptr;
}

// The scan time in the not-found message: whole seconds, halves to even.
std::string whole_seconds(Duration d) {
    const double seconds = std::chrono::duration<double>(d).count();
    return fmt::format("{:.0f}", std::nearbyint(seconds));
}

}  // namespace

asio::awaitable<Result<void>> write_frame(ble::Peripheral& peripheral,
                                          const ble::Characteristic& characteristic, Shared& shared,
                                          const Frame& frame) {
    std::vector<std::uint8_t> bytes = frame.encode();
    if (shared.tracing()) shared.trace(duml::tx_line(frame, bytes));
    auto written = co_await peripheral.write_without_response(characteristic, std::move(bytes));
    if (!written) co_return fail(from_ble(written.error()));
    co_return Result<void>{};
}

std::uint32_t rand_seq() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint32_t nanos = 0;
    if (since_epoch.count() > 0)
        nanos = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
            1'000'000'000);
    return nanos ^ static_cast<std::uint32_t>(::getpid());
}

Zarvo::Zarvo(std::unique_ptr<State> state) : state_(std::move(state)) {}
Zarvo::Zarvo(Zarvo&&) noexcept = default;
Zarvo& Zarvo::operator=(Zarvo&&) noexcept = default;
Zarvo::~Zarvo() = default;

asio::awaitable<Result<Zarvo>> Zarvo::connect(ble::ManagerPtr manager,
                                              asio::any_io_executor background,
                                              ConnectOptions options) {
    const Selector& selector = options.selector;
    const Cancel& user = options.cancel;
    auto bluetooth = co_await Bluetooth::open(std::move(manager), background);
    if (!bluetooth) co_return fail(bluetooth.error());

    std::function<bool(const Found&)> selected = [&selector](const Found& f) {
        return selector.matches(f);
    };
    auto scanned =
        co_await bluetooth->scan(options.scan_timeout, user, nullptr, std::move(selected));
    if (!scanned) co_return fail(scanned.error());
    ble::PeripheralPtr peripheral = std::move(scanned->matched);
    if (!peripheral)
        co_return fail(Error::not_found(
            fmt::format("no {} found in {} s; is the gimbal on and not connected to the Zarvo app? "
                        "(`vizizaru scan --all` lists everything nearby)",
                        selector.target_description(), whole_seconds(options.scan_timeout))));

    Found device = co_await Bluetooth::found(*peripheral);

    if (auto ready = co_await connect_and_discover(peripheral, background, user); !ready) {
        co_await disconnect_quietly(peripheral);
        co_return fail(ready.error());
    }

    auto listed = co_await peripheral->characteristics();
    if (!listed) {
        co_await disconnect_quietly(peripheral);
        co_return fail(from_ble(listed.error()));
    }
    const ble::Characteristic* fff4 = find_characteristic(*listed, fff4_uuid());
    const ble::Characteristic* fff5 = find_characteristic(*listed, fff5_uuid());
    if (!fff4 || !fff5) {
        co_await disconnect_quietly(peripheral);
        co_return fail(
            Error::gatt(fmt::format("{} has no FFF0 service with FFF4 and FFF5", device.label())));
    }

    auto shared = std::make_shared<Shared>(static_cast<std::uint16_t>(rand_seq() & 0xFFFF),
                                           std::move(options.trace));

    // Every path that leaves after connecting disconnects, this one too: a peripheral left
    // connected would stay unusable to everyone else until it notices.
    auto notifications = co_await peripheral->notifications();
    if (!notifications) {
        co_await disconnect_quietly(peripheral);
        co_return fail(from_ble(notifications.error()));
    }
    if (auto subscribed = co_await peripheral->subscribe(*fff4); !subscribed) {
        co_await disconnect_quietly(peripheral);
        co_return fail(from_ble(subscribed.error()));
    }

    auto state = std::make_unique<State>(std::move(device), std::move(*bluetooth), peripheral,
                                         *fff5, shared);
    // The tasks run where the caller runs (the command's thread): a notification that arrives
    // on a backend's thread crosses to it once, and is filed where its reader waits; the
    // heartbeat's timer shares that thread's wake-ups.
    const auto here = co_await asio::this_coro::executor;
    state->tasks.push_back(start_task(here, [&](const Cancel&) {
        return read_notifications(std::move(*notifications), shared);
    }));
    if (auto events = co_await state->adapter->adapter()->events(); events)
        state->tasks.push_back(start_task(here, [&](const Cancel&) {
            return watch_disconnect(std::move(*events), shared, peripheral->id());
        }));
    const ble::Characteristic write_characteristic = *fff5;
    state->tasks.push_back(start_task(here, [&](const Cancel& abort) {
        return heartbeat(shared, peripheral, write_characteristic, abort);
    }));

    Zarvo zarvo = State::assemble(std::move(state));
    co_await zarvo.wait_for_frames(kFirstFrameWait);
    co_return std::move(zarvo);
}

asio::awaitable<void> Zarvo::wait_for_frames(Duration timeout) {
    if (!state_) co_return;
    const auto shared = state_->shared;
    const auto deadline = detail::deadline_after(timeout);
    if (shared->received() > 0 || !shared->connected()) co_return;
    // (The executor named first: the g++ 12 caveat, ble/one_shot.hpp.)
    const auto executor = co_await asio::this_coro::executor;
    detail::Alarm alarm(executor, {shared->first_frame(), shared->gone()});
    (void)co_await alarm.wait_until(deadline);
}

bool Zarvo::is_connected() const {
    return state_ && state_->shared->connected();
}

std::uint64_t Zarvo::received() const {
    return state_ ? state_->shared->received() : 0;
}

std::optional<Reading> Zarvo::attitude() const {
    if (!state_) return std::nullopt;
    return state_->shared->latest().get();
}

Latest<Reading>::Receiver Zarvo::watch_attitude() const {
    if (state_) return state_->shared->latest().subscribe();
    Latest<Reading> ended;  // a closed connection: the channel has no writer
    ended.close();
    return ended.subscribe();
}

asio::awaitable<void> Zarvo::closed() const {
    if (!state_) co_return;
    const Cancel gone = state_->shared->gone();
    co_await gone.cancelled();
}

asio::awaitable<void> Zarvo::disconnect() {
    if (!state_) co_return;
    state_->shared->mark_gone();
    const ble::PeripheralPtr peripheral = state_->peripheral;
    co_await disconnect_quietly(peripheral);
    state_.reset();
}

const Found& Zarvo::device() const {
    static const Found none;
    return state_ ? state_->device : none;
}

}  // namespace zarvo
