/*
 * Runs the simulated gimbal device as a Bluetooth LE peripheral by exporting D-Bus objects to
 * BlueZ and following BlueZ's signals. `start` reads BlueZ's object snapshot and picks and powers
 * an adapter. It then builds the GATT objects and the advertisement and registers both. The signal
 * handlers from `watch_bluez` and the snapshot both feed `device_signal`, which keeps the set of
 * connected centrals. The first central opens one shared `Link` to the gimbal, and the last one to
 * leave ends it. Writes and subscriptions reach the gimbal only while that link exists, and gimbal
 * notifications go out as `Value` changes. Losing BlueZ or the adapter is recorded once and wakes
 * `failed()`; `stop` disconnects centrals and unregisters what was registered.
 */
#include "server.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "platform/console.hpp"

namespace zarvo::peripheral {
namespace {

const std::string kBluez = "org.bluez";
const std::string kAdapter = "org.bluez.Adapter1";
const std::string kDevice = "org.bluez.Device1";
const std::string kGattManager = "org.bluez.GattManager1";
const std::string kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
const std::string kGattService = "org.bluez.GattService1";
const std::string kGattCharacteristic = "org.bluez.GattCharacteristic1";
const std::string kAdvertisement = "org.bluez.LEAdvertisement1";
const std::string kProperties = "org.freedesktop.DBus.Properties";
const std::string kObjectManager = "org.freedesktop.DBus.ObjectManager";

// Object paths of the exported objects: `start` registers them with BlueZ under these paths and
// `stop` unregisters them by the same paths.
const std::string kApplicationPath = "/org/zarvo/gimbal";
const std::string kAdvertisementPath = "/org/zarvo/advertisement";

using Properties = std::map<std::string, sdbus::Variant>;
using Objects = std::map<sdbus::ObjectPath, std::map<std::string, Properties>>;

void say(const std::string& line) {
    platform::console::out(line);
}

// The address in a device path: /org/bluez/hci1/dev_00_AA_01_00_00_23 → 00:AA:01:00:00:23.
std::string address_of(const std::string& path) {
    // The last "/dev_" counts; without one the path comes back unchanged, so log lines still name
    // something.
    auto at = path.rfind("/dev_");
    if (at == std::string::npos) return path;
    // Skips the five characters of "/dev_".
    auto address = path.substr(at + 5);
    std::replace(address.begin(), address.end(), '_', ':');
    return address;
}

// FFF4 for the full form of a 16-bit UUID, the full form otherwise.
std::string short_uuid(const ble::Uuid& uuid) {
    // Takes the tail after the first 8 characters of the full form of a 16-bit UUID. A UUID
    // matches when it is 36 characters long, starts with "0000" and shares that tail; for example
    // "0000fff4" plus that tail yields "FFF4".
    const auto base = ble::uuid16(0).substr(8);
    if (uuid.size() == 36 && uuid.substr(0, 4) == "0000" && uuid.substr(8) == base) {
        auto s = uuid.substr(4, 4);
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return s;
    }
    return uuid;
}

// Bits are checked in a fixed order, and bits not listed here add nothing. A value of 0 gives an
// empty list.
std::vector<std::string> flags_of(std::uint32_t properties) {
    std::vector<std::string> flags;
    if (properties & ble::property::kBroadcast) flags.push_back("broadcast");
    if (properties & ble::property::kRead) flags.push_back("read");
    if (properties & ble::property::kWriteWithoutResponse)
        flags.push_back("write-without-response");
    if (properties & ble::property::kWrite) flags.push_back("write");
    if (properties & ble::property::kNotify) flags.push_back("notify");
    if (properties & ble::property::kIndicate) flags.push_back("indicate");
    return flags;
}

// A missing property and a property holding another type both give nullopt, so callers fall back
// with `value_or` instead of catching a type error.
template <class T>
std::optional<T> get(const Properties& properties, const std::string& name) {
    auto it = properties.find(name);
    if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

// What a failed call to BlueZ means for the user.
std::string bluez_error(const std::string& what, const std::string& error) {
    // Matches on the D-Bus error name at the start of the message. Any other error passes through
    // as "what: error".
    if (error.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return "BlueZ is not running (no org.bluez on the system bus); start it with: sudo "
               "systemctl start bluetooth";
    if (error.starts_with("org.freedesktop.DBus.Error.AccessDenied") ||
        error.starts_with("org.bluez.Error.NotPermitted"))
        return fmt::format(
            "{}: permission denied ({}); run as a member of the bluetooth group "
            "or as root",
            what, error);
    return fmt::format("{}: {}", what, error);
}

}  // namespace

// The gimbal's side of one connection, as the simulator's devices expect it.
class Server::Link final : public ble::sim::Link, public std::enable_shared_from_this<Link> {
  public:
    // Holds the server by reference. The server's destructor runs `end_link`, which closes the
    // link, so later calls from the device find `up_` false and do nothing.
    explicit Link(Server& server) : server_(server) {}

    void notify(const ble::Uuid& characteristic, std::vector<std::uint8_t> value) override {
        if (up_) server_.notify(characteristic, std::move(value));
    }

    void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
        if (!up_) return;
        // The timer owns itself through the shared pointer captured in its handler. The handler
        // holds only a weak pointer, so a pending timer does not keep the link alive.
        auto timer = std::make_shared<asio::steady_timer>(server_.executor_, delay);
        timer->async_wait([timer, self = weak_from_this(),
                           fn = std::move(fn)](const boost::system::error_code& ec) {
            auto link = self.lock();
            // Runs `fn` only if the wait was not cancelled, the link still exists and it is still
            // up; a timer that fires after `close` does nothing.
            if (!ec && link && link->up_) fn();
        });
    }

    void drop() override {
        if (!up_) return;
        // Not from inside the device's own call: ending the link calls the device again.
        asio::post(server_.executor_, [self = weak_from_this()] {
            auto link = self.lock();
            // Checked again because the link may have closed between `drop` and this posted
            // handler running.
            if (link && link->up_) link->server_.gimbal_dropped();
        });
    }

    bool up() const override { return up_; }
    // Only clears the flag; the device sees `up()` false and no further calls are forwarded.
    void close() { up_ = false; }

  private:
    Server& server_;
    bool up_ = true;
};

Server::Server(asio::any_io_executor executor, Bus& bus, std::shared_ptr<ble::sim::Device> gimbal)
    : executor_(std::move(executor)), bus_(bus), gimbal_(std::move(gimbal)) {}

Server::~Server() {
    // Ends any open link so the device is told of the disconnection.
    end_link();
}

asio::awaitable<expected<void, std::string>> Server::start(std::string adapter) {
    // The matches are in place before the snapshot is read. Device signals are ignored until
    // `adapter_path_` is set, and the snapshot loop below covers devices seen before then.
    watch_bluez();

    auto objects = co_await bus_.call(kBluez, "/", kObjectManager, "GetManagedObjects");
    if (!objects) co_return unexpected(bluez_error("reading BlueZ's objects", objects.error()));
    Objects all;
    // Throws if BlueZ's reply does not have the expected signature.
    try {
        *objects >> all;
    } catch (const sdbus::Error& e) {
        co_return unexpected("unexpected answer from BlueZ: " + e.getMessage());
    }

    std::vector<std::string> names;
    const Properties* chosen = nullptr;
    std::map<std::string, Properties> interfaces;
    for (const auto& [path, ifaces] : all) {
        auto it = ifaces.find(kAdapter);
        if (it == ifaces.end()) continue;
        // The adapter's name is its last path segment, for example /org/bluez/hci1 → hci1.
        const std::string name = path.substr(path.rfind('/') + 1);
        names.push_back(name);
        // The first match in map order wins, and `Objects` is sorted by path. An empty `adapter`
        // therefore takes the adapter with the lowest path, and it can also be chosen by full
        // path.
        if (!chosen && (adapter.empty() || adapter == name || adapter == path)) {
            // Points into `all`, which lives for the whole coroutine.
            chosen = &it->second;
            adapter_path_ = path;
            adapter_name_ = name;
            interfaces = ifaces;
        }
    }
    if (names.empty()) co_return unexpected(std::string("no Bluetooth adapter"));
    if (!chosen)
        co_return unexpected(
            fmt::format("no Bluetooth adapter {} (BlueZ has {})", adapter, fmt::join(names, ", ")));
    // Names whichever manager is missing; when both are missing, the message names the GATT
    // manager.
    if (!interfaces.count(kGattManager) || !interfaces.count(kAdvertisingManager))
        co_return unexpected(fmt::format(
            "{} cannot serve as a Bluetooth LE peripheral (BlueZ offers no {} on it)",
            adapter_name_, interfaces.count(kGattManager) ? kAdvertisingManager : kGattManager));

    // Centrals that were connected before we started count as connected now.
    for (const auto& [path, ifaces] : all) {
        auto it = ifaces.find(kDevice);
        // Sends each device's full `Device1` property set through the signal path, so a device
        // with `Connected` true becomes a central now that `adapter_path_` is set.
        if (it != ifaces.end()) device_signal(path, kDevice, it->second);
    }

    // A missing `Powered` counts as off and leads to the Set call.
    if (!get<bool>(*chosen, "Powered").value_or(false)) {
        say(fmt::format("powering on {}", adapter_name_));
        auto on =
            co_await bus_.call(kBluez, adapter_path_, kProperties, "Set", [](sdbus::MethodCall& m) {
                // Properties.Set takes the interface, the property name and the value as a
                // variant.
                m << kAdapter << std::string("Powered") << sdbus::Variant(true);
            });
        if (!on)
            co_return unexpected(
                bluez_error(fmt::format("powering on {}", adapter_name_), on.error()));
    }
    const auto address = get<std::string>(*chosen, "Address").value_or("?");

    try {
        // The objects must exist before `RegisterApplication` and `RegisterAdvertisement`, because
        // BlueZ reads them while registering.
        build_application();
        build_advertisement();
    } catch (const sdbus::Error& e) {
        co_return unexpected("cannot set up the D-Bus objects: " + e.getMessage());
    }

    auto app = co_await bus_.call(
        kBluez, adapter_path_, kGattManager, "RegisterApplication",
        [](sdbus::MethodCall& m) { m << sdbus::ObjectPath(kApplicationPath) << Properties{}; });
    if (!app) co_return unexpected(bluez_error("registering the GATT application", app.error()));
    // The flags tell `stop` what to withdraw. If the advertisement fails, the application stays
    // registered and flagged so `stop` can still remove it.
    application_registered_ = true;

    auto adv = co_await bus_.call(
        kBluez, adapter_path_, kAdvertisingManager, "RegisterAdvertisement",
        [](sdbus::MethodCall& m) { m << sdbus::ObjectPath(kAdvertisementPath) << Properties{}; });
    if (!adv) co_return unexpected(bluez_error("registering the advertisement", adv.error()));
    advertisement_registered_ = true;

    // Uses the same `advertisement(1)` query as `build_advertisement`, so the log shows what is
    // actually advertised.
    auto seen = gimbal_->advertisement(1);
    std::vector<std::string> services;
    if (seen)
        for (auto& s : seen->services) services.push_back(short_uuid(s));
    say(fmt::format("advertising {}{} on {} ({}); Ctrl-C ends",
                    seen && seen->name ? fmt::format("\"{}\"", *seen->name) : "without a name",
                    services.empty() ? "" : fmt::format(" with {}", fmt::join(services, ", ")),
                    adapter_name_, address));
    co_return expected<void, std::string>{};
}

void Server::watch_bluez() {
    // Shared prefix of the three BlueZ rules; its trailing comma lets each rule append its own
    // terms.
    const std::string from_bluez = "type='signal',sender='org.bluez',";
    // Each returned slot is kept in `matches_` for the server's lifetime.
    matches_.push_back(bus_.match(
        from_bluez + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sdbus::Message& m) {
            // A signal that does not parse is dropped silently, here and in the other handlers.
            try {
                sdbus::ObjectPath path;
                std::map<std::string, Properties> interfaces;
                m >> path >> interfaces;
                // Each added interface goes through `device_signal`, which acts only on `Adapter1`
                // and `Device1`.
                for (const auto& [name, properties] : interfaces)
                    device_signal(path, name, properties);
            } catch (const sdbus::Error&) {
            }
        }));
    matches_.push_back(bus_.match(
        from_bluez + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sdbus::Message& m) {
            try {
                sdbus::ObjectPath path;
                std::vector<std::string> interfaces;
                m >> path >> interfaces;
                const bool device =
                    std::find(interfaces.begin(), interfaces.end(), kDevice) != interfaces.end();
                const bool adapter =
                    std::find(interfaces.begin(), interfaces.end(), kAdapter) != interfaces.end();
                // Losing `Device1` counts as a disconnect; `central_gone` ignores paths it never
                // saw connect.
                if (device) central_gone(path);
                // Before `start` picks an adapter, `adapter_path_` is empty and an adapter removal
                // is ignored.
                if (adapter && !adapter_path_.empty() && path == adapter_path_)
                    fail(fmt::format("the adapter {} went away", adapter_name_));
            } catch (const sdbus::Error&) {
            }
        }));
    matches_.push_back(bus_.match(
        from_bluez + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        [this](sdbus::Message& m) {
            try {
                std::string interface;
                Properties changed;
                std::vector<std::string> invalidated;
                m >> interface >> changed >> invalidated;
                // Carries only the changed properties, so a change without `Connected` leaves the
                // central set as it is; invalidated names are ignored.
                device_signal(m.getPath(), interface, changed);
            } catch (const sdbus::Error&) {
            }
        }));
    matches_.push_back(
        bus_.match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                   "member='NameOwnerChanged',arg0='org.bluez'",
                   [this](sdbus::Message& m) {
                       try {
                           std::string name, before, after;
                           m >> name >> before >> after;
                           // An empty new owner means BlueZ left the bus; a new owner appearing is
                           // ignored.
                           if (after.empty()) fail("BlueZ left the system bus");
                       } catch (const sdbus::Error&) {
                       }
                   }));
}

void Server::build_application() {
    auto& connection = bus_.connection();
    // The object manager at the application root lets BlueZ list every service and characteristic
    // below it.
    connection.addObjectManager(kApplicationPath, sdbus::floating_slot);

    std::vector<ble::Uuid> service_uuids;
    auto layout = gimbal_->characteristics();
    // Collects distinct service UUIDs in order of first appearance, which fixes the service
    // numbers: a layout A, B, A gives A as service0 and B as service1.
    for (const auto& c : layout)
        if (std::find(service_uuids.begin(), service_uuids.end(), c.service_uuid) ==
            service_uuids.end())
            service_uuids.push_back(c.service_uuid);

    for (std::size_t i = 0; i < service_uuids.size(); ++i) {
        const auto path = fmt::format("{}/service{}", kApplicationPath, i);
        auto object = sdbus::createObject(connection, path);
        const auto uuid = service_uuids[i];
        object->registerProperty("UUID").onInterface(kGattService).withGetter([uuid] {
            return uuid;
        });
        object->registerProperty("Primary").onInterface(kGattService).withGetter([] {
            return true;
        });
        object->finishRegistration();
        services_.push_back(std::move(object));

        // Numbering restarts per service, giving paths such as /org/zarvo/gimbal/service1/char0.
        std::size_t n = 0;
        for (const auto& spec : layout) {
            if (spec.service_uuid != uuid) continue;
            auto c = std::make_unique<Characteristic>();
            c->spec = spec;
            c->path = fmt::format("{}/char{}", path, n++);
            // The getters and handlers capture this raw pointer. It stays valid because the
            // `Characteristic` lives on the heap, and moving its `unique_ptr` into
            // `characteristics_` does not move the object.
            Characteristic* self = c.get();
            auto& o = c->object = sdbus::createObject(connection, c->path);
            o->registerProperty("UUID").onInterface(kGattCharacteristic).withGetter([self] {
                return self->spec.uuid;
            });
            o->registerProperty("Service").onInterface(kGattCharacteristic).withGetter([path] {
                return sdbus::ObjectPath(path);
            });
            o->registerProperty("Flags").onInterface(kGattCharacteristic).withGetter([self] {
                return flags_of(self->spec.properties);
            });
            o->registerProperty("Value").onInterface(kGattCharacteristic).withGetter([self] {
                // Returns the value last passed to `notify`; writes from a central do not change
                // it.
                return self->value;
            });
            o->registerProperty("Notifying").onInterface(kGattCharacteristic).withGetter([self] {
                return self->notifying;
            });
            o->registerMethod("ReadValue")
                .onInterface(kGattCharacteristic)
                .withInputParamNames("options")
                .withOutputParamNames("value")
                .implementedAs([self](const Properties&) { return self->value; });
            o->registerMethod("WriteValue")
                .onInterface(kGattCharacteristic)
                .withInputParamNames("value", "options")
                .implementedAs([this, self](const std::vector<std::uint8_t>& value,
                                            const Properties&) { written(*self, value); });
            o->registerMethod("StartNotify")
                .onInterface(kGattCharacteristic)
                .implementedAs([this, self] { start_notify(*self); });
            o->registerMethod("StopNotify").onInterface(kGattCharacteristic).implementedAs([self] {
                // Only clears the flag. Later `notify` calls then store the value without
                // signalling it.
                self->notifying = false;
            });
            o->finishRegistration();
            characteristics_.push_back(std::move(c));
        }
    }
}

void Server::build_advertisement() {
    // The gimbal's steady advertisement: a name that shows up late is there from the second one.
    auto seen = gimbal_->advertisement(1);
    std::vector<std::string> services;
    std::optional<std::string> name;
    if (seen) {
        services = seen->services;
        name = seen->name;
    }
    // The properties return values captured now; a later change in what the gimbal advertises is
    // not seen.
    auto object = sdbus::createObject(bus_.connection(), kAdvertisementPath);
    object->registerProperty("Type").onInterface(kAdvertisement).withGetter([] {
        return std::string("peripheral");
    });
    object->registerProperty("ServiceUUIDs").onInterface(kAdvertisement).withGetter([services] {
        return services;
    });
    // Without a name, no `LocalName` property is registered at all.
    if (name)
        object->registerProperty("LocalName").onInterface(kAdvertisement).withGetter([name] {
            return *name;
        });
    // Centrals doing a general discovery only list devices that say they are discoverable.
    object->registerProperty("Discoverable").onInterface(kAdvertisement).withGetter([] {
        return true;
    });
    object->registerMethod("Release").onInterface(kAdvertisement).implementedAs([this] {
        // Cleared so `stop` does not try to unregister an advertisement that BlueZ has already
        // dropped.
        advertisement_registered_ = false;
        say("BlueZ released the advertisement");
    });
    object->finishRegistration();
    advertisement_ = std::move(object);
}

bool Server::is_device(const std::string& path) const {
    const auto prefix = adapter_path_ + "/dev_";
    // Accepts only direct children of the chosen adapter. With adapter /org/bluez/hci1,
    // /org/bluez/hci1/dev_X matches, but /org/bluez/hci1/dev_X/service0 and /org/bluez/hci0/dev_X
    // do not; before an adapter is chosen, nothing matches.
    return !adapter_path_.empty() && path.starts_with(prefix) &&
           path.find('/', prefix.size()) == std::string::npos;
}

void Server::device_signal(const std::string& path, const std::string& interface,
                           const Properties& properties) {
    // Adapter power changes are only logged.
    if (interface == kAdapter && path == adapter_path_) {
        if (auto powered = get<bool>(properties, "Powered"))
            say(fmt::format("{} powered {}", adapter_name_, *powered ? "on" : "off"));
        return;
    }
    if (interface != kDevice || !is_device(path)) return;
    if (auto connected = get<bool>(properties, "Connected")) {
        if (*connected)
            central_connected(path);
        else
            central_gone(path);
    }
}

void Server::central_connected(const std::string& path) {
    // A central reported twice, once by the snapshot and once by a signal, is handled once.
    if (!centrals_.insert(path).second) return;
    say(fmt::format("central {} connected", address_of(path)));
    if (link_) return;  // a second central shares the gimbal's link
    link_ = std::make_shared<Link>(*this);
    // On refusal the link is closed and forgotten, and BlueZ is asked to drop the central. The
    // path stays in `centrals_` until BlueZ reports the disconnection.
    if (auto accepted = gimbal_->connect(link_); !accepted) {
        link_->close();
        link_.reset();
        say(fmt::format("the gimbal refuses the connection ({})", accepted.error().message()));
        disconnect_central(path);
    }
}

void Server::central_gone(const std::string& path) {
    // Unknown paths do nothing.
    if (!centrals_.erase(path)) return;
    say(fmt::format("central {} disconnected", address_of(path)));
    // The link lasts as long as any central remains.
    if (!centrals_.empty()) return;
    end_link();
}

void Server::end_link() {
    // Cleared even without a link, so every new connection must call StartNotify again.
    for (auto& c : characteristics_) c->notifying = false;
    if (!link_) return;
    // `link_` is emptied before the device hears of the end, so anything the device calls back
    // during `disconnected` sees no link.
    auto link = std::move(link_);
    link->close();
    gimbal_->disconnected();
}

void Server::disconnect_central(const std::string& path) {
    // Detached, so the caller does not wait; failures after the 10-second timeout are only logged.
    asio::co_spawn(
        executor_,
        [this, path]() -> asio::awaitable<void> {
            auto done = co_await bus_.call(kBluez, path, kDevice, "Disconnect", {},
                                           std::chrono::seconds(10));
            if (!done)
                say(fmt::format("could not disconnect {}: {}", address_of(path), done.error()));
        },
        asio::detached);
}

void Server::start_notify(Characteristic& c) {
    // A repeated StartNotify is ignored.
    if (c.notifying) return;
    c.notifying = true;
    c.object->emitPropertiesChangedSignal(kGattCharacteristic, {"Notifying"});
    // The flag is set either way, but the gimbal hears of the subscription only while a link
    // exists.
    if (!link_) return;
    say(fmt::format("central subscribed to {}", short_uuid(c.spec.uuid)));
    gimbal_->subscribed(c.spec.uuid);
}

void Server::written(Characteristic& c, const std::vector<std::uint8_t>& value) {
    if (link_) gimbal_->written(c.spec.uuid, value);
}

void Server::notify(const ble::Uuid& uuid, std::vector<std::uint8_t> value) {
    // Only the first characteristic with this UUID is updated. Its value is stored even when
    // nobody is subscribed, and the `Value` change signal is what BlueZ sends on as a
    // notification.
    for (auto& c : characteristics_) {
        if (c->spec.uuid != uuid) continue;
        c->value = std::move(value);
        if (!c->notifying) return;
        try {
            c->object->emitPropertiesChangedSignal(kGattCharacteristic, {"Value"});
        } catch (const sdbus::Error& e) {
            // A failed emit ends the server through `failed()` rather than throwing back into the
            // device.
            fail("cannot notify: " + e.getMessage());
        }
        bus_.kick();
        return;
    }
}

void Server::gimbal_dropped() {
    say("the gimbal drops the link");
    end_link();
    // `end_link` has already run, so when BlueZ reports these centrals gone, `central_gone` finds
    // no link to end.
    for (const auto& path : centrals_) disconnect_central(path);
}

void Server::fail(std::string why) {
    // Only the first failure is kept.
    if (!failure_.empty()) return;
    failure_ = std::move(why);
    // Wakes a `failed()` that is waiting.
    if (failure_wake_) failure_wake_->set({});
}

asio::awaitable<std::string> Server::failed() {
    // Each round makes a fresh one-shot and checks again after waking. If a failure is already
    // recorded, it returns at once.
    while (failure_.empty()) {
        failure_wake_ = ble::one_shot();
        auto wake = failure_wake_;
        co_await wake->wait();
    }
    co_return failure_;
}

asio::awaitable<void> Server::stop() {
    end_link();
    // Copied because `central_gone` can erase from `centrals_` while this coroutine is suspended
    // in a call.
    const std::vector<std::string> centrals(centrals_.begin(), centrals_.end());
    for (const auto& path : centrals)
        (void)co_await bus_.call(kBluez, path, kDevice, "Disconnect", {}, std::chrono::seconds(5));
    if (advertisement_registered_)
        (void)co_await bus_.call(
            kBluez, adapter_path_, kAdvertisingManager, "UnregisterAdvertisement",
            [](sdbus::MethodCall& m) { m << sdbus::ObjectPath(kAdvertisementPath); },
            std::chrono::seconds(5));
    if (application_registered_)
        (void)co_await bus_.call(
            kBluez, adapter_path_, kGattManager, "UnregisterApplication",
            [](sdbus::MethodCall& m) { m << sdbus::ObjectPath(kApplicationPath); },
            std::chrono::seconds(5));
    // Both flags end false even when an unregister call failed.
    advertisement_registered_ = application_registered_ = false;
}

}  // namespace zarvo::peripheral
