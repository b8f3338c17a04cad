// The Bluetooth LE central interface over the CoreBluetooth radio: each call becomes one
// request to the manager's queue whose answer completes the awaitable, and what the framework
// reports on its own becomes the adapter's events and the peripherals' notifications.

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "ble/corebluetooth.hpp"
#include "ble/one_shot.hpp"
#include "radio.hpp"

namespace ble::corebluetooth {
namespace {

// Turns a callback-style Radio call into an awaitable. start receives a callback that fills a
// shared one-shot slot, the coroutine waits on that slot, and the result is moved out of it. Every
// Radio method used here takes that callback as its Answer.
template <class T, class Start>
asio::awaitable<Result<T>> ask(Start start) {
    // The queue may answer after the wait was abandoned: the slot then keeps the answer for
    // nobody.
    auto reply = one_shot<Result<T>>();
    start([reply](Result<T> result) { reply->set(std::move(result)); });
    auto answer = co_await reply->wait();
    co_return std::move(*answer);
}

// The final return covers a value outside the listed enumerators.
AdapterState adapter_state(RadioState state) {
    switch (state) {
        case RadioState::PoweredOn:
            return AdapterState::PoweredOn;
        // An adapter this program may not use, or that cannot be used at all, is as good as off.
        case RadioState::PoweredOff:
        case RadioState::Unauthorized:
        case RadioState::Unsupported:
            return AdapterState::PoweredOff;
        case RadioState::Unknown:
        case RadioState::Resetting:
            return AdapterState::Undetermined;
    }
    return AdapterState::Undetermined;
}

// Fans the radio's reports out to the streams handed out so far.
class Hub final : public RadioListener {
  public:
    // The Hub is the radio's listener. The radio holds it only weakly, while the hub holds the
    // radio strongly.
    explicit Hub(Options options) : options_(std::move(options)) {}

    // Closes every stream still alive, so the consumers awaiting them see an end.
    ~Hub() override {
        std::lock_guard hold(lock_);
        for (auto& weak : events_)
            if (auto s = weak.lock()) s->close();
        for (auto& [id, streams] : notifications_)
            for (auto& weak : streams)
                if (auto s = weak.lock()) s->close();
    }

    // Set by CoreManager::open right after the hub is made, because open_radio needs the hub as
    // its listener. The hub's lifetime therefore decides the radio's.
    std::shared_ptr<Radio> radio;

    // The hub keeps only weak references, so a stream lives as long as its caller holds it.
    // Expired entries are pruned on each add so that dropped streams do not pile up.
    StreamPtr<CentralEvent> add_events(asio::any_io_executor executor) {
        auto stream = std::make_shared<Stream<CentralEvent>>(std::move(executor));
        std::lock_guard hold(lock_);
        std::erase_if(events_, [](auto& weak) { return weak.expired(); });
        events_.push_back(stream);
        return stream;
    }

    // Fails with NotConnected for an id not currently connected. Streams added here are closed and
    // forgotten when disconnected() runs for that id.
    Result<StreamPtr<Notification>> add_notifications(const std::string& id,
                                                      asio::any_io_executor executor) {
        std::lock_guard hold(lock_);
        if (!connected_.count(id)) return fail(Failure::Kind::NotConnected);
        auto stream = std::make_shared<Stream<Notification>>(std::move(executor));
        auto& streams = notifications_[id];
        std::erase_if(streams, [](auto& weak) { return weak.expired(); });
        streams.push_back(stream);
        return stream;
    }

    void state_changed(RadioState state) override {
        event(CentralEvent{CentralEvent::Kind::StateChanged, {}, adapter_state(state)});
    }

    // The interface has no word for a scan that ended by itself; a scanning caller takes an
    // adapter that is off as the end of its scan, and to that scan the adapter is as good as off.
    void scan_ended(RadioState now) override {
        // When now is already PoweredOff, state_changed will report that next, so no second event
        // is sent. For Unknown or Resetting, which map to Undetermined, the scan's end is reported
        // here as PoweredOff.
        if (adapter_state(now) != AdapterState::PoweredOff)
            event(CentralEvent{CentralEvent::Kind::StateChanged, {}, AdapterState::PoweredOff});
    }

    void trace(const std::string& line) override {
        if (options_.trace) options_.trace(line);
    }

    void sighted(const std::string& id, bool first) override {
        event(CentralEvent{
            first ? CentralEvent::Kind::DeviceDiscovered : CentralEvent::Kind::DeviceUpdated, id});
    }

    // The set is updated in its own scope, because event() takes the same non-recursive mutex. It
    // also comes before the event, so a consumer reacting to DeviceConnected can already open a
    // notification stream.
    void connected(const std::string& id) override {
        {
            std::lock_guard hold(lock_);
            connected_.insert(id);
        }
        event(CentralEvent{CentralEvent::Kind::DeviceConnected, id});
    }

    // Closing and erasing the id's streams means values arriving later for it are dropped, until a
    // new connection and a new add_notifications.
    void disconnected(const std::string& id) override {
        {
            std::lock_guard hold(lock_);
            connected_.erase(id);
            auto found = notifications_.find(id);
            if (found != notifications_.end()) {
                for (auto& weak : found->second)
                    if (auto s = weak.lock()) s->close();
                notifications_.erase(found);
            }
        }
        event(CentralEvent{CentralEvent::Kind::DeviceDisconnected, id});
    }

    // Each live stream gets its own Notification holding a copy of the bytes. Values for an id
    // with no streams are dropped.
    void value(const std::string& id, const std::string& characteristic,
               std::vector<std::uint8_t> bytes) override {
        std::lock_guard hold(lock_);
        auto found = notifications_.find(id);
        if (found == notifications_.end()) return;
        for (auto& weak : found->second)
            if (auto s = weak.lock()) s->push(Notification{characteristic, bytes});
    }

  private:
    // Pushed under the lock, so events reach every stream in the order the radio reported them.
    void event(const CentralEvent& e) {
        std::lock_guard hold(lock_);
        for (auto& weak : events_)
            if (auto s = weak.lock()) s->push(e);
    }

    const Options options_;
    std::mutex lock_;
    std::vector<std::weak_ptr<Stream<CentralEvent>>> events_;
    std::map<std::string, std::vector<std::weak_ptr<Stream<Notification>>>> notifications_;
    std::set<std::string> connected_;
};

Attribute attribute_of(const Characteristic& c) {
    return Attribute{c.uuid, c.service_uuid, c.properties, c.descriptors};
}

// Holds only the hub and the identifier; each call asks the radio about that identifier.
class CorePeripheral final : public Peripheral {
  public:
    CorePeripheral(std::shared_ptr<Hub> hub, std::string id)
        : hub_(std::move(hub)), id_(std::move(id)) {}

    std::string id() const override { return id_; }

    // Three outcomes: the radio's failure, an empty optional when the radio has no advert, or the
    // advert's fields.
    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        auto advert = co_await ask<std::optional<Advert>>(
            [radio = hub_->radio, id = id_](auto answer) { radio->advert(id, answer); });
        if (!advert) co_return fail(advert.error());
        if (!*advert) co_return std::optional<PeripheralProperties>();
        const Advert& a = **advert;
        co_return std::optional<PeripheralProperties>(
            PeripheralProperties{a.local_name, a.name, a.rssi, a.services});
    }

    // GiveUp's destructor runs whenever the coroutine frame is destroyed. answered is set only
    // after the co_await returns, so a frame destroyed while suspended calls give_up_connect. A
    // normal return does not, whether it succeeded or failed.
    asio::awaitable<Result<void>> connect() override {
        // A wait abandoned (raced against a timer, cancelled) gives the connection up with the
        // framework too, which would otherwise keep it pending for ever.
        struct GiveUp {
            std::shared_ptr<Radio> radio;
            std::string id;
            bool answered = false;
            ~GiveUp() {
                if (!answered) radio->give_up_connect(id);
            }
        } give_up{hub_->radio, id_};
        auto connected = co_await ask<void>(
            [radio = hub_->radio, id = id_](auto answer) { radio->connect(id, answer); });
        give_up.answered = true;
        co_return connected;
    }

    asio::awaitable<Result<void>> discover_services() override {
        co_return co_await ask<void>(
            [radio = hub_->radio, id = id_](auto answer) { radio->discover(id, answer); });
    }

    // Converts each Attribute field by field into the interface's Characteristic. A failure is
    // passed on unchanged.
    asio::awaitable<Result<std::vector<Characteristic>>> characteristics() override {
        auto found = co_await ask<std::vector<Attribute>>(
            [radio = hub_->radio, id = id_](auto answer) { radio->attributes(id, answer); });
        if (!found) co_return fail(found.error());
        std::vector<Characteristic> list;
        for (auto& a : *found)
            list.push_back(Characteristic{a.uuid, a.service_uuid, a.properties, a.descriptors});
        co_return list;
    }

    // The stream is bound to the executor of the calling coroutine.
    asio::awaitable<Result<StreamPtr<Notification>>> notifications() override {
        co_return hub_->add_notifications(id_, co_await asio::this_coro::executor);
    }

    // The characteristic is converted and captured by value, so the lambda does not depend on the
    // caller's reference.
    asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) override {
        co_return co_await ask<void>(
            [radio = hub_->radio, id = id_, c = attribute_of(characteristic)](auto answer) {
                radio->subscribe(id, c, answer);
            });
    }

    // The lambda is mutable so that the captured bytes can be moved on into the radio call.
    asio::awaitable<Result<void>> write_without_response(const Characteristic& characteristic,
                                                         std::vector<std::uint8_t> bytes) override {
        co_return co_await ask<void>([radio = hub_->radio, id = id_,
                                      c = attribute_of(characteristic),
                                      bytes = std::move(bytes)](auto answer) mutable {
            radio->write_without_response(id, c, std::move(bytes), answer);
        });
    }

    asio::awaitable<Result<void>> disconnect() override {
        co_return co_await ask<void>(
            [radio = hub_->radio, id = id_](auto answer) { radio->disconnect(id, answer); });
    }

  private:
    std::shared_ptr<Hub> hub_;
    std::string id_;
};

class CoreAdapter final : public Adapter {
  public:
    explicit CoreAdapter(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

    // Unauthorized becomes a PermissionDenied failure here, while adapter_state alone would map it
    // to PoweredOff.
    asio::awaitable<Result<AdapterState>> state() override {
        auto state =
            co_await ask<RadioState>([radio = hub_->radio](auto answer) { radio->state(answer); });
        if (!state) co_return fail(state.error());
        if (*state == RadioState::Unauthorized) co_return fail(Failure::Kind::PermissionDenied);
        co_return adapter_state(*state);
    }

    asio::awaitable<Result<StreamPtr<CentralEvent>>> events() override {
        co_return hub_->add_events(co_await asio::this_coro::executor);
    }

    asio::awaitable<Result<void>> start_scan() override {
        co_return co_await ask<void>(
            [radio = hub_->radio](auto answer) { radio->start_scan(answer); });
    }

    asio::awaitable<Result<void>> stop_scan() override {
        co_return co_await ask<void>(
            [radio = hub_->radio](auto answer) { radio->stop_scan(answer); });
    }

    // Each call makes new CorePeripheral objects, all sharing the same hub.
    asio::awaitable<Result<std::vector<PeripheralPtr>>> peripherals() override {
        auto ids = co_await ask<std::vector<std::string>>(
            [radio = hub_->radio](auto answer) { radio->known(answer); });
        if (!ids) co_return fail(ids.error());
        std::vector<PeripheralPtr> list;
        for (auto& id : *ids) list.push_back(std::make_shared<CorePeripheral>(hub_, id));
        co_return list;
    }

    // The peripheral carries the canonical identifier returned by find, not the caller's text.
    asio::awaitable<Result<PeripheralPtr>> peripheral(const std::string& id) override {
        auto found = co_await ask<std::string>(
            [radio = hub_->radio, id](auto answer) { radio->find(id, answer); });
        if (!found) co_return fail(found.error());
        co_return PeripheralPtr(std::make_shared<CorePeripheral>(hub_, *found));
    }

  private:
    std::shared_ptr<Hub> hub_;
};

class CoreManager final : public Manager {
  public:
    explicit CoreManager(Options options) : options_(std::move(options)) {}

    // Waits for the first definite state. Unauthorized becomes a failure, Unsupported gives an
    // empty list, and any other state gives one adapter that shares the manager's hub.
    asio::awaitable<Result<std::vector<AdapterPtr>>> adapters() override {
        auto hub = open();
        auto state = co_await ask<RadioState>(
            [radio = hub->radio](auto answer) { radio->first_state(answer); });
        if (!state) co_return fail(state.error());
        if (*state == RadioState::Unauthorized) co_return fail(Failure::Kind::PermissionDenied);
        std::vector<AdapterPtr> list;
        // A computer without Bluetooth LE has no adapter to offer.
        if (*state != RadioState::Unsupported) list.push_back(std::make_shared<CoreAdapter>(hub));
        co_return list;
    }

  private:
    // Created lazily under the lock, so concurrent adapters() calls share one hub and one radio.
    std::shared_ptr<Hub> open() {
        std::lock_guard hold(lock_);
        if (!hub_) {
            hub_ = std::make_shared<Hub>(options_);
            hub_->radio = open_radio(hub_);
        }
        return hub_;
    }

    const Options options_;
    std::mutex lock_;
    std::shared_ptr<Hub> hub_;
};

}  // namespace

// No radio is opened until adapters() is first called.
ManagerPtr make_manager(Options options) {
    return std::make_shared<CoreManager>(std::move(options));
}

}  // namespace ble::corebluetooth
