// The interface of the Bluetooth LE layer over BlueZ.

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend.hpp"
#include "ble/asio.hpp"
#include "ble/bluez.hpp"
#include "ble/one_shot.hpp"

namespace ble::bluez {
namespace {

// The well-known bus name that GetNameOwner and NameOwnerChanged are asked about; signals are
// accepted only from the unique name that currently owns it, kept in bluez_owner.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kBusDriver = "org.freedesktop.DBus";

// A handle on one BlueZ device object, known by its object path. It keeps no link state of its
// own: each query reads the shared Model afresh and each action goes out through invoke, so two
// handles for the same device act alike.
class BluezPeripheral final : public Peripheral {
  public:
    BluezPeripheral(BackendPtr backend, std::string path, std::string address)
        : backend_(std::move(backend)), path_(std::move(path)), address_(std::move(address)) {}

    // The id is the address given at creation, not the object path.
    std::string id() const override { return address_; }

    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        auto d = backend_->model.device(path_);
        // A device that the model no longer holds, for example after InterfacesRemoved, gives an
        // empty optional rather than a failure.
        if (!d) co_return std::optional<PeripheralProperties>{};
        PeripheralProperties p;
        p.local_name = d->name;
        // BlueZ makes up an alias from the address for a device without a name; only a real
        // one counts.
        if (d->alias && !is_default_alias(*d->alias, d->address)) p.advertisement_name = d->alias;
        p.rssi = d->rssi;
        p.services = d->uuids;
        co_return std::optional<PeripheralProperties>(std::move(p));
    }

    asio::awaitable<Result<void>> connect() override {
        auto d = backend_->model.device(path_);
        if (!d) co_return fail(Failure::Kind::DeviceNotFound);
        // Already connected in the model means success without a call. AlreadyConnected is
        // tolerated for a link that comes up between this check and BlueZ's handling of Connect.
        if (d->connected) co_return Result<void>{};
        // Bounded by connect_timeout, not call_timeout, unlike the other calls here.
        CallSpec spec{path_,
                      kDeviceInterface,
                      "Connect",
                      nullptr,
                      backend_->options.connect_timeout,
                      {"org.bluez.Error.AlreadyConnected"}};
        co_return co_await invoke(backend_, std::move(spec));
    }

    asio::awaitable<Result<void>> discover_services() override {
        // BlueZ resolves the services by itself once connected; this waits for it to say so.
        for (;;) {
            // A fresh one-shot each round is handed to services_or_wait. Only on Waiting does the
            // coroutine sleep on it, and afterwards it asks the model again rather than taking the
            // wake-up itself as the answer.
            auto wake = one_shot();
            switch (backend_->model.services_or_wait(path_, wake)) {
                case Model::Services::Resolved:
                    co_return Result<void>{};
                case Model::Services::NotConnected:
                    co_return fail(Failure::Kind::NotConnected);
                case Model::Services::Unknown:
                    co_return fail(Failure::Kind::DeviceNotFound);
                case Model::Services::Waiting:
                    break;
            }
            // Any wake-up leads to a new query. A wake that changed nothing just starts another
            // round with another one-shot.
            co_await wake->wait();
        }
    }

    asio::awaitable<Result<std::vector<Characteristic>>> characteristics() override {
        co_return backend_->model.characteristics(path_);
    }

    asio::awaitable<Result<StreamPtr<Notification>>> notifications() override {
        // The stream is bound to the caller's executor, where its values are delivered. A null
        // stream means the device is not connected.
        auto stream = backend_->model.open_notifications(path_, co_await asio::this_coro::executor);
        if (!stream) co_return fail(Failure::Kind::NotConnected);
        co_return stream;
    }

    asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) override {
        // Maps the caller's Characteristic to the object path of the BlueZ characteristic under
        // this device.
        auto target = backend_->model.find_characteristic(path_, characteristic);
        if (!target) co_return fail(absent_characteristic());
        // The reach gives the characteristic's UUID, its device, and whether BlueZ offers
        // AcquireNotify and AcquireWrite for it.
        auto reach = backend_->model.reach(*target);
        if (!reach) co_return fail(absent_characteristic());
        const auto name = "notifications of " + short_name(reach->uuid);
        std::string why;
        // Three cases fall back to StartNotify: sockets disabled, no AcquireNotify offered, or
        // AcquireNotify failing while the link stays up. Each one leaves its reason in why, for
        // the trace.
        if (!backend_->options.acquire) {
            why = "sockets turned off";
        } else if (!reach->notify_socket) {
            why = "BlueZ offers no AcquireNotify for it";
        } else {
            // Marked first: the device may notify before BlueZ's answer reaches us.
            backend_->model.set_subscribed(*target, true, true);
            auto socket = co_await acquire(backend_, *target, reach->device, true);
            const auto here = co_await asio::this_coro::executor;
            // Success needs both a socket and a reader on this executor. When read_on fails, it
            // has already closed the socket.
            if (socket && read_on(here, backend_, *socket)) {
                backend_->trace(name + " through a socket (AcquireNotify, MTU " +
                                std::to_string((*socket)->mtu()) + ")");
                co_return Result<void>{};
            }
            // Unmarked before choosing what comes next. A link that has gone down ends the attempt
            // as NotConnected, without trying StartNotify.
            backend_->model.set_subscribed(*target, false);
            if (link_down()) co_return fail(Failure::Kind::NotConnected);
            why = socket ? "its socket cannot be watched here"
                         : "AcquireNotify refused: " + socket.error().message();
        }
        backend_->trace(name + " as D-Bus signals (StartNotify; " + why + ")");
        // Marked again before StartNotify, so values that arrive as signals ahead of the reply are
        // not lost. InProgress, meaning a StartNotify is already pending, counts as success.
        backend_->model.set_subscribed(*target, true);
        CallSpec spec{*target, kCharacteristicInterface,       "StartNotify",
                      nullptr, backend_->options.call_timeout, {"org.bluez.Error.InProgress"}};
        auto r = co_await invoke(backend_, std::move(spec));
        if (!r) {
            // A refused StartNotify leaves the characteristic unsubscribed. A failure that happens
            // while the link is lost is reported as NotConnected.
            backend_->model.set_subscribed(*target, false);
            co_return fail(on_link(r.error()));
        }
        co_return r;
    }

    // Each round asks Sockets how this characteristic's writes go on this link. Untried leads to
    // the decision below the switch, which records a socket (through acquire) or the bus and loops
    // back, so the next round takes that route.
    asio::awaitable<Result<void>> write_without_response(const Characteristic& characteristic,
                                                         std::vector<std::uint8_t> bytes) override {
        auto target = backend_->model.find_characteristic(path_, characteristic);
        if (!target) co_return fail(absent_characteristic());
        if (link_down()) co_return fail(Failure::Kind::NotConnected);
        // Computed once, so every Full round shares a single call_timeout. With a two-second limit
        // and a socket still full after 1.5 s, until_writable waits at most 0.5 s more; a socket
        // still full after that fails the write as timed out.
        const auto deadline = std::chrono::steady_clock::now() + backend_->options.call_timeout;
        OneShotPtr<> wake;  // made only when a wait is needed
        for (;;) {
            // wake is null on the first round. When the route is Acquiring (an AcquireWrite
            // already in flight), one is made and the route asked again with it, so Sockets holds
            // something to wake before this coroutine sleeps.
            auto route = backend_->sockets.write_route(*target, wake);
            switch (route.route) {
                case Sockets::Route::Socket:
                    // The whole value goes in one send. Done, TooLong and Closed end the call;
                    // Full waits and retries.
                    switch (route.socket->send(bytes)) {
                        case Socket::Sent::Done:
                            co_return Result<void>{};
                        case Socket::Sent::TooLong:
                            // TooLong reports the size that was tried together with the largest
                            // value the socket takes and its MTU. This does not fall back to the
                            // bus.
                            co_return fail(Failure::Kind::Other,
                                           "a write of " + std::to_string(bytes.size()) +
                                               " bytes is longer than the link carries (" +
                                               std::to_string(route.socket->largest_value()) +
                                               " bytes at MTU " +
                                               std::to_string(route.socket->mtu()) + ")");
                        case Socket::Sent::Closed:
                            co_return fail(Failure::Kind::NotConnected);
                        case Socket::Sent::Full:
                            break;
                    }
                    // BlueZ has not yet taken the writes before this one: wait until it has,
                    // within the bound of any call.
                    if (std::chrono::steady_clock::now() > deadline)
                        co_return fail(Failure::timed_out(backend_->options.call_timeout));
                    co_await until_writable(route.socket, deadline);
                    continue;
                case Sockets::Route::Bus:
                    // Once the bus is chosen, every write is a WriteValue call, and bytes are
                    // moved into it.
                    co_return co_await write_value(*target, std::move(bytes));
                case Sockets::Route::Acquiring: {
                    if (!wake) {
                        wake = one_shot();
                        continue;
                    }
                    co_await wake->wait();
                    // Dropped after it fires, so a later Acquiring round makes and registers a new
                    // one.
                    wake.reset();
                    continue;
                }
                case Sockets::Route::Untried:
                    break;
            }
            // The first write to this characteristic on this link decides how all go.
            auto reach = backend_->model.reach(*target);
            const auto name = "writes to " + short_name(reach ? reach->uuid : characteristic.uuid);
            std::string why;
            if (!backend_->options.acquire) {
                why = "sockets turned off";
            } else if (!reach || !reach->write_socket) {
                why = "BlueZ offers no AcquireWrite for it";
            } else {
                // acquire stores the socket in Backend::sockets, so the continue below finds it as
                // the Socket route.
                auto socket = co_await acquire(backend_, *target, reach->device, false);
                if (socket) {
                    backend_->trace(name + " through a socket (AcquireWrite, MTU " +
                                    std::to_string((*socket)->mtu()) + ")");
                    continue;
                }
                // A failure while the link is down is the lost link itself; otherwise the bus is
                // used from now on.
                if (link_down()) co_return fail(Failure::Kind::NotConnected);
                why = "AcquireWrite refused: " + socket.error().message();
            }
            backend_->trace(name + " as D-Bus calls (WriteValue; " + why + ")");
            // Records the choice, so later writes on this link go straight to WriteValue without
            // asking again.
            backend_->sockets.use_bus(*target);
        }
    }

    asio::awaitable<Result<void>> write_value(std::string target, std::vector<std::uint8_t> bytes) {
        // The "type" option "command" makes BlueZ's WriteValue a write without response.
        auto args = [bytes = std::move(bytes)](sdbus::MethodCall& m) {
            m << bytes
              << std::map<std::string, sdbus::Variant>{
                     {"type", sdbus::Variant(std::string("command"))}};
        };
        CallSpec spec{target, kCharacteristicInterface, "WriteValue", std::move(args),
                      backend_->options.call_timeout};
        auto r = co_await invoke(backend_, std::move(spec));
        // As with StartNotify, a failure during link loss becomes NotConnected.
        if (!r) co_return fail(on_link(r.error()));
        co_return r;
    }

    asio::awaitable<Result<void>> disconnect() override {
        // Called also while a Connect is still pending (a caller that gave up waiting):
        // Disconnect is what cancels it, so it goes out even when no link is up yet.
        if (!backend_->model.device(path_)) co_return Result<void>{};
        // The sockets go first, which releases them at BlueZ however the disconnection ends.
        backend_->loop.post([b = backend_.get(), device = path_](Loop& loop) {
            for (auto& s : b->sockets.take_device(device)) {
                loop.unwatch(s->watch);
                s->close();
            }
        });
        CallSpec spec{path_,
                      kDeviceInterface,
                      "Disconnect",
                      nullptr,
                      backend_->options.call_timeout,
                      {"org.bluez.Error.NotConnected"}};
        // NotConnected is tolerated: a link that is already down is the outcome asked for.
        co_return co_await invoke(backend_, std::move(spec));
    }

  private:
    bool link_down() const {
        auto d = backend_->model.device(path_);
        // A device missing from the model counts as down.
        return !d || !d->connected;
    }
    // BlueZ removes a device's GATT objects when the link drops: a missing characteristic on
    // a lost link is the lost link.
    Failure absent_characteristic() const {
        return Failure::of(link_down() ? Failure::Kind::NotConnected
                                       : Failure::Kind::NoSuchCharacteristic);
    }
    // A GATT call that failed while the link went down failed because of that.
    Failure on_link(Failure f) const {
        return link_down() ? Failure::of(Failure::Kind::NotConnected) : std::move(f);
    }

    BackendPtr backend_;
    std::string path_;
    std::string address_;
};

// A handle on one BlueZ adapter object path. Like the peripheral, it reads the shared Model and
// sends calls through invoke.
class BluezAdapter final : public Adapter {
  public:
    BluezAdapter(BackendPtr backend, std::string path)
        : backend_(std::move(backend)), path_(std::move(path)) {}

    asio::awaitable<Result<AdapterState>> state() override {
        // Two levels of optional: an empty outer one means no such adapter; an empty inner one
        // means its Powered property is not known yet.
        auto powered = backend_->model.adapter_powered(path_);
        if (!powered) co_return fail(Failure::Kind::NoAdapter);
        if (!*powered) co_return AdapterState::Undetermined;
        co_return **powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    }

    asio::awaitable<Result<StreamPtr<CentralEvent>>> events() override {
        // Events go to a stream bound to the caller's executor.
        co_return backend_->model.open_events(path_, co_await asio::this_coro::executor);
    }

    asio::awaitable<Result<void>> start_scan() override {
        // LE only, and every advertisement reported (DuplicateData) so that signal strengths
        // stay current; an older BlueZ that knows no DuplicateData gets the transport alone.
        auto filter = [](bool duplicates) {
            return [duplicates](sdbus::MethodCall& m) {
                std::map<std::string, sdbus::Variant> f{
                    {"Transport", sdbus::Variant(std::string("le"))}};
                if (duplicates) f.emplace("DuplicateData", sdbus::Variant(true));
                m << f;
            };
        };
        const auto t = backend_->options.call_timeout;
        CallSpec with_duplicates{path_, kAdapterInterface, "SetDiscoveryFilter", filter(true), t};
        auto r = co_await invoke(backend_, std::move(with_duplicates));
        // Retried without DuplicateData only for errors that failure_of maps to no specific kind.
        // Permission, time-out and link failures are returned as they are.
        if (!r && r.error().kind == Failure::Kind::Other) {
            CallSpec transport_only{path_, kAdapterInterface, "SetDiscoveryFilter", filter(false),
                                    t};
            r = co_await invoke(backend_, std::move(transport_only));
        }
        if (!r) co_return r;
        CallSpec start{
            path_, kAdapterInterface, "StartDiscovery", nullptr, t, {"org.bluez.Error.InProgress"}};
        co_return co_await invoke(backend_, std::move(start));
    }

    asio::awaitable<Result<void>> stop_scan() override {
        CallSpec spec{path_, kAdapterInterface, "StopDiscovery", nullptr,
                      backend_->options.call_timeout};
        co_return co_await invoke(backend_, std::move(spec));
    }

    asio::awaitable<Result<std::vector<PeripheralPtr>>> peripherals() override {
        std::vector<PeripheralPtr> out;
        // Fresh handles on each call; they share only the Backend.
        for (auto& [path, address] : backend_->model.present_devices(path_))
            out.push_back(std::make_shared<BluezPeripheral>(backend_, path, address));
        co_return out;
    }

    asio::awaitable<Result<PeripheralPtr>> peripheral(const std::string& id) override {
        // Looks the id up among this adapter's devices and gets back the object path and address.
        auto found = backend_->model.find_device(path_, id);
        if (!found) co_return fail(Failure::Kind::DeviceNotFound);
        co_return std::make_shared<BluezPeripheral>(backend_, found->first, found->second);
    }

  private:
    BackendPtr backend_;
    std::string path_;
};

class BluezManager final : public Manager {
  public:
    explicit BluezManager(BackendPtr backend) : backend_(std::move(backend)) {}

    asio::awaitable<Result<std::vector<AdapterPtr>>> adapters() override {
        // A closed loop fails here rather than listing adapters from a model that close_down has
        // cleared.
        if (backend_->loop.closed())
            co_return fail(Failure::Kind::Other, "the D-Bus connection to BlueZ was lost");
        std::vector<AdapterPtr> out;
        for (auto& path : backend_->model.adapters())
            out.push_back(std::make_shared<BluezAdapter>(backend_, path));
        co_return out;
    }

  private:
    BackendPtr backend_;
};

// Runs a signal handler; a malformed message is dropped, it never ends the loop.
template <class F>
std::function<void(sdbus::Message&)> guarded(F f) {
    // Catches only std::exception. A failed extraction from the message leaves the model as it
    // was.
    return [f = std::move(f)](sdbus::Message& m) {
        try {
            f(m);
        } catch (const std::exception&) {
        }
    };
}

// Registered from the loop's init, on the loop thread. Every handler runs there, and each one
// feeds the Model directly.
void watch_bluez(Backend* b, Loop& loop) {
    auto from_bluez = [b](sdbus::Message& m) {
        // An empty owner rejects every message. Nothing counts as BlueZ's until GetNameOwner
        // answers or NameOwnerChanged names an owner.
        return !b->bluez_owner.empty() && m.getSender() == b->bluez_owner;
    };
    loop.add_match(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',"
        "path='/'",
        guarded([b, from_bluez](sdbus::Message& m) {
            if (!from_bluez(m)) return;
            sdbus::ObjectPath path;
            InterfaceMap interfaces;
            m >> path >> interfaces;
            b->model.add(path, interfaces, false);
        }));
    loop.add_match(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',"
        "path='/'",
        guarded([b, from_bluez](sdbus::Message& m) {
            if (!from_bluez(m)) return;
            sdbus::ObjectPath path;
            std::vector<std::string> interfaces;
            m >> path >> interfaces;
            b->model.remove(path, interfaces);
        }));
    // path_namespace limits this to objects under /org/bluez.
    loop.add_match(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        guarded([b, from_bluez](sdbus::Message& m) {
            if (!from_bluez(m)) return;
            std::string interface;
            PropertyMap changed;
            std::vector<std::string> invalidated;
            m >> interface >> changed >> invalidated;
            b->model.change(m.getPath(), interface, changed, invalidated);
        }));
    // BlueZ restarting (or stopping) takes every link and adapter with it.
    loop.add_match(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
        guarded([b](sdbus::Message& m) {
            std::string name, old_owner, new_owner;
            m >> name >> old_owner >> new_owner;
            // The match rule already filters on arg0; the name is checked again here.
            if (name != kBluez) return;
            // A previous owner that left, or was replaced, takes its objects along: the owner is
            // forgotten and the model cleared.
            if (!old_owner.empty()) {
                b->bluez_owner.clear();
                b->model.clear(false);
            }
            // With no new owner, BlueZ has stopped, and every signal stays rejected until a new
            // owner appears.
            if (new_owner.empty()) return;
            b->bluez_owner = new_owner;
            // A new owner's state is read afresh. A failure of this call is ignored; later signals
            // still update the model.
            b->loop.call(
                "/", kObjectManager, "GetManagedObjects", nullptr, b->options.call_timeout,
                [](Result<void>) {},
                [b](sdbus::MethodReply& reply) {
                    std::map<sdbus::ObjectPath, InterfaceMap> objects;
                    reply >> objects;
                    for (const auto& [path, interfaces] : objects)
                        b->model.add(path, interfaces, false);
                });
        }));
}

// The start's answer, given once (loop thread).
struct Probe {
    // The first answer wins. Several places answer: the connection factory, init,
    // GetManagedObjects' completion and on_close. The flag keeps the promise from being set twice,
    // which would throw.
    void answer(std::optional<Unavailable> outcome) {
        if (answered) return;
        answered = true;
        promise.set_value(std::move(outcome));
    }
    std::promise<std::optional<Unavailable>> promise;
    bool answered = false;
};

// Only a permission failure is reported as Permission; every other failure of the first call
// counts as BlueZ missing.
Unavailable::Missing missing_of(Failure::Kind kind) {
    return kind == Failure::Kind::PermissionDenied ? Unavailable::Missing::Permission
                                                   : Unavailable::Missing::Bluez;
}

}  // namespace

// Missing::Bluez with detail "x" gives "BlueZ is not running on the D-Bus system bus (x)"; with no
// detail, the text has no parentheses.
std::string Unavailable::message() const {
    std::string what;
    switch (missing) {
        case Missing::SystemBus:
            what = "no D-Bus system bus";
            break;
        case Missing::Bluez:
            what = "BlueZ is not running on the D-Bus system bus";
            break;
        case Missing::Permission:
            what = "the D-Bus system bus does not let this user use BlueZ";
            break;
    }
    return detail.empty() ? what : what + " (" + detail + ")";
}

// Starts the loop thread and blocks the caller until the probe is answered or probe_timeout
// passes. A manager is returned only when GetManagedObjects succeeded.
expected<ManagerPtr, Unavailable> open(const Options& options) {
    auto backend = std::make_shared<Backend>(options);
    auto probe = std::make_shared<Probe>();
    auto answered = probe->promise.get_future();
    Backend* b = backend.get();
    // Called by the model when a device's link ends. The device's sockets are taken out, unwatched
    // and closed.
    b->model.on_link_end = [b](const std::string& device) {
        for (auto& s : b->sockets.take_device(device)) {
            b->loop.unwatch(s->watch);
            s->close();
        }
    };
    // Runs from close_down. The model is cleared and the probe answered, which matters only when
    // no answer has been given yet.
    b->loop.on_close = [b, probe] {
        b->model.clear(true);
        probe->answer(Unavailable{Unavailable::Missing::SystemBus, "the connection ended"});
    };
    // The first function makes the connection and the second one sets it up, both on the loop
    // thread and in that order.
    b->loop.start(
        [probe]() -> std::unique_ptr<sdbus::IConnection> {
            try {
                return sdbus::createSystemBusConnection();
            } catch (const sdbus::Error& e) {
                probe->answer(Unavailable{Unavailable::Missing::SystemBus, e.getMessage()});
            } catch (const std::exception& e) {
                probe->answer(Unavailable{Unavailable::Missing::SystemBus, e.what()});
            }
            // A null connection makes the loop close down without running init.
            return nullptr;
        },
        [b, probe](Loop& loop) {
            try {
                watch_bluez(b, loop);
            } catch (const sdbus::Error& e) {
                probe->answer(Unavailable{Unavailable::Missing::SystemBus, e.getMessage()});
                // False makes the loop close down. The probe is already answered, so on_close's
                // answer is ignored.
                return false;
            }
            // Both asynchronous, so that the signals BlueZ sent before its answer (already
            // outdated by it) are handled before the answer, not after. The bus answers
            // GetNameOwner before BlueZ even sees GetManagedObjects: every signal sent after
            // BlueZ's answer is recognised as BlueZ's. Without an owner yet (BlueZ started on
            // demand by the call), NameOwnerChanged names it.
            const auto t = b->options.probe_timeout;
            loop.call_to(
                kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner",
                [](sdbus::MethodCall& m) { m << std::string(kBluez); }, t, [](Result<void>) {},
                [b](sdbus::MethodReply& reply) {
                    std::string owner;
                    reply >> owner;
                    // Only when no owner is known yet: a NameOwnerChanged handled earlier is newer
                    // and wins.
                    if (b->bluez_owner.empty()) b->bluez_owner = owner;
                });
            loop.call(
                "/", kObjectManager, "GetManagedObjects", nullptr, t,
                [probe, &loop](Result<void> r) {
                    // Success, an empty outcome, lets open return a manager.
                    if (r) return probe->answer(std::nullopt);
                    probe->answer(Unavailable{missing_of(r.error().kind), r.error().message()});
                    // Stopping ends the run, whose close_down then runs on_close.
                    loop.stop();
                },
                [b](sdbus::MethodReply& reply) {
                    std::map<sdbus::ObjectPath, InterfaceMap> objects;
                    reply >> objects;
                    for (const auto& [path, interfaces] : objects)
                        b->model.add(path, interfaces, true);
                });
            return true;
        });
    // Waits for the same limit that bounds both probe calls.
    if (answered.wait_for(options.probe_timeout) != std::future_status::ready) {
        // The loop thread is stuck in a call that neither answers nor fails. It is left to
        // itself, with what it uses: the caller ends the run with this failure.
        static auto* stranded = new std::vector<BackendPtr>;  // never destroyed: no join
        static std::mutex stranded_lock;
        // The lock guards the shared list against several open calls that time out at once.
        std::lock_guard g(stranded_lock);
        backend->loop.abandon();
        stranded->push_back(std::move(backend));
        return unexpected<Unavailable>(
            Unavailable{Unavailable::Missing::Bluez,
                        "no answer within " + debug_duration(options.probe_timeout)});
    }
    // A refusal answered in time is returned as it is.
    if (auto refused = answered.get()) return unexpected<Unavailable>(std::move(*refused));
    return ManagerPtr(std::make_shared<BluezManager>(std::move(backend)));
}

}  // namespace ble::bluez
