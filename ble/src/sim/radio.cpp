// The simulated radio: one adapter, simulated peripherals, a thread of its own.
//
// All of the radio's state lives on its thread. An operation of the central interface posts a
// job there (after the operation's latency) and waits for the job's answer in a one-shot reply
// made for that call alone, so a caller can abandon the wait (lose a race) at any moment.
// Nothing on the radio thread holds the radio itself: the last owner, on its own thread,
// stops and joins the radio thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../thread_signals.hpp"
#include "ble/asio.hpp"
#include "ble/one_shot.hpp"
#include "ble/sim.hpp"

namespace ble::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Latencies of the operations: small, and in the order a real radio shows them.
constexpr milliseconds kListAdapters{2};
constexpr milliseconds kReadState{1};
constexpr milliseconds kStartScan{5};
constexpr milliseconds kStopScan{2};
constexpr milliseconds kConnect{40};
constexpr milliseconds kDiscover{30};
constexpr milliseconds kSubscribe{10};
constexpr milliseconds kDisconnect{15};
constexpr nanoseconds kHop{0};  // posted to the radio thread, no timer

bool same_id(std::string_view a, std::string_view b) {
    return a.size() == b.size() && normalise_uuid(a) == normalise_uuid(b);
}

class Core;

class LinkImpl final : public Link, public std::enable_shared_from_this<LinkImpl> {
  public:
    LinkImpl(Core& core, std::size_t node) : core_(core), node_(node) {}

    void notify(const Uuid& characteristic, std::vector<std::uint8_t> value) override;
    void after(nanoseconds delay, std::function<void()> fn) override;
    void drop() override;
    bool up() const override { return up_; }

    void add_stream(const StreamPtr<Notification>& s) { streams_.push_back(s); }

    // The link is gone: its streams end, its pending jobs are skipped.
    void close() {
        up_ = false;
        for (auto& w : streams_)
            if (auto s = w.lock()) s->close();
        streams_.clear();
    }

  private:
    Core& core_;
    std::size_t node_;
    bool up_ = true;
    std::vector<std::weak_ptr<Stream<Notification>>> streams_;
};

// One simulated device as the adapter sees it.
struct Node {
    std::shared_ptr<Device> device;
    std::string id;
    nanoseconds first_seen{};
    bool known = false;
    unsigned adverts = 0;
    std::optional<PeripheralProperties> properties;
    std::shared_ptr<LinkImpl> link;  // while connected
    bool discovered = false;
    // Whether `link` is up, for the callers' threads (set on the radio thread).
    std::shared_ptr<std::atomic<bool>> linked = std::make_shared<std::atomic<bool>>(false);
};

class Core {
  public:
    Core(RadioOptions options, std::vector<std::shared_ptr<Device>> devices)
        : options_(options), work_(asio::make_work_guard(io_)) {
        std::mt19937_64 rng(options.seed);
        for (auto& d : devices) {
            Node n;
            n.id = d->id();
            n.device = std::move(d);
            // Each device shows itself at its own moment within the first 100 ms of a scan.
            n.first_seen = milliseconds(10 + static_cast<int>(rng() % 70));
            nodes_.push_back(std::move(n));
        }
        state_ = options.adapter == AdapterMode::Off       ? AdapterState::PoweredOff
                 : options.adapter == AdapterMode::Unready ? AdapterState::Undetermined
                                                           : AdapterState::PoweredOn;
        thread_ = std::thread([this] { run(); });
    }

    ~Core() {
        work_.reset();
        io_.stop();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // never happens by design; joining oneself would throw
        else if (thread_.joinable())
            thread_.join();
        // The radio thread has ended: its state is ours now. Every link goes down and every
        // stream ends, so readers finish rather than wait for a radio that is gone.
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i].link) {
                nodes_[i].linked->store(false, std::memory_order_release);
                auto link = std::move(nodes_[i].link);
                link->close();
                nodes_[i].device->disconnected();
            }
        }
        for (auto& w : event_streams_)
            if (auto s = w.lock()) s->close();
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const RadioOptions& options() const { return options_; }

    // Runs `fn` on the radio thread after `delay`. Radio thread only.
    void after(nanoseconds delay, std::function<void()> fn) {
        at(Clock::now() + delay, std::move(fn));
    }

    void at(Clock::time_point when, std::function<void()> fn) {
        auto timer = std::make_shared<asio::steady_timer>(io_, when);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
            if (!ec) fn();
        });
    }

    void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

    // Runs `job` (a callable taking Core&) on the radio thread after `latency` and returns what
    // it answered. `core` keeps the radio alive while the caller waits.
    template <class T, class Job>
    static asio::awaitable<T> call(std::shared_ptr<Core> core, nanoseconds latency, Job job) {
        // The radio thread may answer after the wait was abandoned, or never run a job still
        // queued when the radio ends: the slot then keeps the answer for nobody.
        auto reply = one_shot<T>();
        Core* c = core.get();
        std::function<void()> run = [c, reply, job]() mutable { reply->set(job(*c)); };
        if (latency == kHop)
            c->post(std::move(run));
        else
            c->post([c, latency, run = std::move(run)] { c->after(latency, run); });
        auto answer = co_await reply->wait();
        co_return std::move(*answer);
    }

    // Never answers: the adapter that does not respond. The wait can still be abandoned.
    static asio::awaitable<void> never(std::shared_ptr<Core> core) {
        OneShot<> never_set;
        co_await never_set.wait();
        (void)core;
    }

    // --- Radio thread from here on ------------------------------------------------------

    AdapterState state() const { return state_; }

    void add_event_stream(const StreamPtr<CentralEvent>& s) {
        std::erase_if(event_streams_, [](const auto& w) { return w.expired(); });
        event_streams_.push_back(s);
    }

    void emit(CentralEvent event) {
        std::erase_if(event_streams_, [](const auto& w) { return w.expired(); });
        for (auto& w : event_streams_)
            if (auto s = w.lock()) s->push(event);
    }

    Result<void> start_scan() {
        if (state_ != AdapterState::PoweredOn)
            return fail(Failure::Kind::Runtime, "the Bluetooth adapter is not powered on");
        if (options_.power_off_after && !power_off_scheduled_) {
            power_off_scheduled_ = true;
            after(*options_.power_off_after, [this] { power_off(); });
        }
        if (scanning_) return {};
        scanning_ = true;
        const unsigned generation = ++scan_generation_;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const auto first = start + nodes_[i].first_seen;
            at(first, [this, i, generation, first] { advertise(i, generation, first); });
        }
        return {};
    }

    Result<void> stop_scan() {
        scanning_ = false;
        return {};
    }

    std::vector<std::size_t> known() const { return seen_order_; }

    std::optional<std::size_t> find(const std::string& id) const {
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].known && same_id(nodes_[i].id, id)) return i;
        return std::nullopt;
    }

    Node& node(std::size_t i) { return nodes_[i]; }
    // Any thread: the list of nodes is fixed at construction, and so is each flag's place.
    std::shared_ptr<const std::atomic<bool>> linked(std::size_t i) const {
        return nodes_[i].linked;
    }

    Result<void> connect(std::size_t i) {
        Node& n = nodes_[i];
        if (state_ != AdapterState::PoweredOn)
            return fail(Failure::Kind::Runtime, "the Bluetooth adapter is not powered on");
        if (n.link) return {};
        auto link = std::make_shared<LinkImpl>(*this, i);
        auto accepted = n.device->connect(link);
        if (!accepted) return accepted;
        n.link = std::move(link);
        n.linked->store(true, std::memory_order_release);
        n.discovered = false;
        emit({CentralEvent::Kind::DeviceConnected, n.id, state_});
        return {};
    }

    // Ends the node's link, whichever side asked. `only` limits it to that link.
    void end_link(std::size_t i, const LinkImpl* only = nullptr) {
        Node& n = nodes_[i];
        if (!n.link || (only && n.link.get() != only)) return;
        auto link = std::move(n.link);
        n.linked->store(false, std::memory_order_release);
        n.discovered = false;
        emit({CentralEvent::Kind::DeviceDisconnected, n.id, state_});
        link->close();
        n.device->disconnected();
    }

  private:
    void run() {
        block_ending_signals();
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception&) {
                // A device failed inside a job; the radio itself goes on.
            }
        }
    }

    void advertise(std::size_t i, unsigned generation, Clock::time_point due) {
        if (!scanning_ || generation != scan_generation_) return;
        Node& n = nodes_[i];
        // A connected peripheral stops advertising.
        if (!n.link) {
            if (auto adv = n.device->advertisement(n.adverts++)) {
                PeripheralProperties p;
                p.local_name = adv->name;
                p.rssi = adv->rssi;
                p.services = adv->services;
                n.properties = std::move(p);
                const bool first = !n.known;
                if (first) {
                    n.known = true;
                    seen_order_.push_back(i);
                }
                emit({first ? CentralEvent::Kind::DeviceDiscovered
                            : CentralEvent::Kind::DeviceUpdated,
                      n.id, state_});
            }
        }
        const auto next = due + kAdvertisingInterval;
        at(next, [this, i, generation, next] { advertise(i, generation, next); });
    }

    void power_off() {
        if (state_ == AdapterState::PoweredOff) return;
        state_ = AdapterState::PoweredOff;
        scanning_ = false;
        emit({CentralEvent::Kind::StateChanged, {}, state_});
        for (std::size_t i = 0; i < nodes_.size(); ++i) end_link(i);
    }

    RadioOptions options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<Node> nodes_;
    std::vector<std::size_t> seen_order_;
    AdapterState state_ = AdapterState::PoweredOn;
    bool scanning_ = false;
    unsigned scan_generation_ = 0;
    bool power_off_scheduled_ = false;
    std::vector<std::weak_ptr<Stream<CentralEvent>>> event_streams_;
    std::thread thread_;  // last: starts once everything above exists
};

void LinkImpl::notify(const Uuid& characteristic, std::vector<std::uint8_t> value) {
    if (!up_) return;
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    for (std::size_t k = 0; k < streams_.size(); ++k) {
        auto s = streams_[k].lock();
        if (!s) continue;
        if (k + 1 == streams_.size())
            s->push({characteristic, std::move(value)});
        else
            s->push({characteristic, value});
    }
}

void LinkImpl::after(nanoseconds delay, std::function<void()> fn) {
    if (!up_) return;  // also keeps a device that holds on to a closed link off the radio
    std::weak_ptr<LinkImpl> self = weak_from_this();
    core_.after(delay, [self, fn = std::move(fn)] {
        auto link = self.lock();
        if (link && link->up_) fn();
    });
}

void LinkImpl::drop() {
    if (!up_) return;
    // Not from inside the device's own call: the teardown calls the device again.
    std::weak_ptr<LinkImpl> self = weak_from_this();
    Core* core = &core_;
    const std::size_t node = node_;
    core_.post([core, node, self] {
        if (auto link = self.lock()) core->end_link(node, link.get());
    });
}

// --- The interface objects -----------------------------------------------------------------

std::optional<Characteristic> find_characteristic(const Device& device, const Characteristic& c) {
    const auto uuid = normalise_uuid(c.uuid);
    const auto service = normalise_uuid(c.service_uuid);
    for (auto& k : device.characteristics())
        if (normalise_uuid(k.uuid) == uuid && normalise_uuid(k.service_uuid) == service) return k;
    return std::nullopt;
}

class SimPeripheral final : public Peripheral {
  public:
    SimPeripheral(std::shared_ptr<Core> core, std::size_t node, std::string id)
        : core_(std::move(core)), node_(node), id_(std::move(id)) {}

    std::string id() const override { return id_; }

    // Each operation builds its job and the call to the radio as statements of their own (the
    // g++ 12 caveat in ble/one_shot.hpp).

    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        using R = Result<std::optional<PeripheralProperties>>;
        const std::size_t i = node_;
        auto op = Core::call<R>(core_, kHop, [i](Core& c) -> R { return c.node(i).properties; });
        R r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<void>> connect() override {
        const std::size_t i = node_;
        auto op = Core::call<Result<void>>(core_, kConnect, [i](Core& c) { return c.connect(i); });
        Result<void> r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<void>> discover_services() override {
        const std::size_t i = node_;
        auto op = Core::call<Result<void>>(core_, kDiscover, [i](Core& c) -> Result<void> {
            auto& n = c.node(i);
            if (!n.link) return fail(Failure::Kind::NotConnected);
            n.discovered = true;
            return {};
        });
        Result<void> r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<std::vector<Characteristic>>> characteristics() override {
        using R = Result<std::vector<Characteristic>>;
        const std::size_t i = node_;
        auto op = Core::call<R>(core_, kHop, [i](Core& c) -> R {
            auto& n = c.node(i);
            if (!n.discovered) return std::vector<Characteristic>{};
            return n.device->characteristics();
        });
        R r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<StreamPtr<Notification>>> notifications() override {
        using R = Result<StreamPtr<Notification>>;
        const std::size_t i = node_;
        auto executor = co_await asio::this_coro::executor;
        auto op = Core::call<R>(core_, kHop, [i, executor](Core& c) -> R {
            auto& n = c.node(i);
            if (!n.link) return fail(Failure::Kind::NotConnected);
            auto stream = std::make_shared<Stream<Notification>>(executor);
            n.link->add_stream(stream);
            return stream;
        });
        R r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) override {
        const std::size_t i = node_;
        auto op = Core::call<Result<void>>(
            core_, kSubscribe, [i, characteristic](Core& c) -> Result<void> {
                auto& n = c.node(i);
                if (!n.link) return fail(Failure::Kind::NotConnected);
                auto found = find_characteristic(*n.device, characteristic);
                if (!found) return fail(Failure::Kind::NoSuchCharacteristic);
                if (!(found->properties & (property::kNotify | property::kIndicate)))
                    return fail(Failure::Kind::NotSupported,
                                "subscribing to a characteristic that does not notify");
                n.device->subscribed(found->uuid);
                return {};
            });
        Result<void> r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<void>> write_without_response(const Characteristic& characteristic,
                                                         std::vector<std::uint8_t> bytes) override {
        const std::size_t i = node_;
        // Once the radio has taken a write to this characteristic, the next ones on a link
        // that is up are handed over without waiting for its word, as a radio queues writes
        // without response: one hop to the radio thread, none back.
        if (auto uuid = writable(characteristic)) {
            if (!linked_->load(std::memory_order_acquire))
                co_return fail(Failure::Kind::NotConnected);
            core_->post([c = core_.get(), i, uuid = std::move(*uuid), bytes = std::move(bytes)] {
                auto& n = c->node(i);
                if (n.link) n.device->written(uuid, bytes);
            });
            co_return Result<void>{};
        }
        auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
        auto taken = std::make_shared<Uuid>();
        auto op = Core::call<Result<void>>(
            core_, kHop, [i, characteristic, shared, taken](Core& c) -> Result<void> {
                auto& n = c.node(i);
                if (!n.link) return fail(Failure::Kind::NotConnected);
                auto found = find_characteristic(*n.device, characteristic);
                if (!found) return fail(Failure::Kind::NoSuchCharacteristic);
                if (!(found->properties & property::kWriteWithoutResponse))
                    return fail(Failure::Kind::NotSupported,
                                "writing without response to this characteristic");
                n.device->written(found->uuid, *shared);
                *taken = found->uuid;
                return {};
            });
        Result<void> r = co_await std::move(op);
        if (r) {
            std::lock_guard g(lock_);
            writable_.emplace_back(characteristic, *taken);
        }
        co_return r;
    }

    asio::awaitable<Result<void>> disconnect() override {
        const std::size_t i = node_;
        auto op = Core::call<Result<void>>(core_, kDisconnect, [i](Core& c) -> Result<void> {
            c.end_link(i);
            return {};
        });
        Result<void> r = co_await std::move(op);
        co_return r;
    }

  private:
    // The device's name of a characteristic the radio took a write for.
    std::optional<Uuid> writable(const Characteristic& characteristic) const {
        std::lock_guard g(lock_);
        for (const auto& [c, uuid] : writable_)
            if (c == characteristic) return uuid;
        return std::nullopt;
    }

    std::shared_ptr<Core> core_;
    std::size_t node_;
    std::string id_;
    std::shared_ptr<const std::atomic<bool>> linked_ = core_->linked(node_);
    mutable std::mutex lock_;
    // Taken by the radio once (a device's layout is fixed), with the device's name for it.
    std::vector<std::pair<Characteristic, Uuid>> writable_;
};

class SimAdapter final : public Adapter {
  public:
    explicit SimAdapter(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    asio::awaitable<Result<AdapterState>> state() override {
        if (core_->options().adapter == AdapterMode::Denied)
            co_return fail(Failure::Kind::PermissionDenied);
        using R = Result<AdapterState>;
        auto op = Core::call<R>(core_, kReadState, [](Core& c) -> R { return c.state(); });
        R r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<StreamPtr<CentralEvent>>> events() override {
        using R = Result<StreamPtr<CentralEvent>>;
        auto executor = co_await asio::this_coro::executor;
        auto op = Core::call<R>(core_, kHop, [executor](Core& c) -> R {
            auto stream = std::make_shared<Stream<CentralEvent>>(executor);
            c.add_event_stream(stream);
            return stream;
        });
        R r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<void>> start_scan() override {
        auto op =
            Core::call<Result<void>>(core_, kStartScan, [](Core& c) { return c.start_scan(); });
        Result<void> r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<void>> stop_scan() override {
        auto op = Core::call<Result<void>>(core_, kStopScan, [](Core& c) { return c.stop_scan(); });
        Result<void> r = co_await std::move(op);
        co_return r;
    }

    asio::awaitable<Result<std::vector<PeripheralPtr>>> peripherals() override {
        using Known = std::vector<std::pair<std::size_t, std::string>>;
        auto op = Core::call<Known>(core_, kHop, [](Core& c) {
            Known out;
            for (auto i : c.known()) out.emplace_back(i, c.node(i).id);
            return out;
        });
        Known known = co_await std::move(op);
        std::vector<PeripheralPtr> out;
        for (auto& [i, id] : known) out.push_back(std::make_shared<SimPeripheral>(core_, i, id));
        co_return out;
    }

    asio::awaitable<Result<PeripheralPtr>> peripheral(const std::string& id) override {
        using Found = std::optional<std::pair<std::size_t, std::string>>;
        auto op = Core::call<Found>(core_, kHop, [wanted = id](Core& c) -> Found {
            auto i = c.find(wanted);
            if (!i) return std::nullopt;
            return std::pair{*i, c.node(*i).id};
        });
        Found found = co_await std::move(op);
        if (!found) co_return fail(Failure::Kind::DeviceNotFound);
        PeripheralPtr p = std::make_shared<SimPeripheral>(core_, found->first, found->second);
        co_return p;
    }

  private:
    std::shared_ptr<Core> core_;
};

class SimManager final : public Manager {
  public:
    explicit SimManager(std::shared_ptr<Core> core)
        : core_(std::move(core)), adapter_(std::make_shared<SimAdapter>(core_)) {}

    asio::awaitable<Result<std::vector<AdapterPtr>>> adapters() override {
        const auto mode = core_->options().adapter;
        if (mode == AdapterMode::Hang) {
            auto op = Core::never(core_);
            co_await std::move(op);
        }
        // The job answers whether there is an adapter; the list is made here, so that
        // nothing on the radio thread holds the radio.
        auto op = Core::call<Result<bool>>(core_, kListAdapters, [mode](Core&) -> Result<bool> {
            if (mode == AdapterMode::Denied) return fail(Failure::Kind::PermissionDenied);
            return mode != AdapterMode::Absent;
        });
        Result<bool> present = co_await std::move(op);
        if (!present) co_return fail(present.error());
        std::vector<AdapterPtr> out;
        if (*present) out.push_back(adapter_);
        co_return out;
    }

  private:
    std::shared_ptr<Core> core_;
    AdapterPtr adapter_;
};

}  // namespace

ManagerPtr make_radio(RadioOptions options, std::vector<std::shared_ptr<Device>> devices) {
    return std::make_shared<SimManager>(std::make_shared<Core>(options, std::move(devices)));
}

}  // namespace ble::sim
