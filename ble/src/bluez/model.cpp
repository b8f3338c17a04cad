/*
 * Keeps a lock-guarded mirror of BlueZ's adapters, devices, services, characteristics and
 * descriptors, fed by add, change and remove, and turns those changes into events on per-adapter
 * streams and values on per-device notification streams. Every public Model method takes lock_,
 * while the private helpers (emit, end_link, wake_device, push_notification, drop_device) assume
 * it is held and never take it again. Entries are linked by object path: a service names its
 * device, a characteristic its service, a descriptor its characteristic, falling back to the
 * parent path when that property is missing. After clear(true) sets closed_, the feeding methods
 * and deliver do nothing, open_events returns an ended stream and open_notifications none.
 */
#include "model.hpp"

#include <algorithm>
#include <cctype>

namespace ble::bluez {
namespace {

// Yields a value only when the key is present and the variant holds exactly T; a missing key,
// another type or an exception while reading all give nullopt, so one malformed property is
// skipped instead of failing the whole update.
template <class T>
std::optional<T> get(const PropertyMap& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    try {
        if (!it->second.template containsValueOfType<T>()) return std::nullopt;
        return it->second.template get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> get_path(const PropertyMap& props, const char* key) {
    if (auto p = get<sdbus::ObjectPath>(props, key)) return std::string(*p);
    return std::nullopt;
}

// Example: "/org/bluez/hci0/dev_AA" gives "/org/bluez/hci0"; a path with no slash, or only a
// leading one such as "/org", gives "/".
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Strict descendant with a '/' boundary: "/x/dev_1/service0001" is under "/x/dev_1", but
// "/x/dev_10" and "/x/dev_1" itself are not.
bool under(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Lengths are checked first because std::equal reads b only as far as a's length; each char goes
// through unsigned char since tolower on a negative char is undefined.
bool same_text_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool contains(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// dev_AA_BB_CC_DD_EE_FF → AA:BB:CC:DD:EE:FF, for a device whose Address is not readable.
std::string address_from_path(const std::string& path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is used;
    // "/org/bluez/hci0/dev_AA_BB" gives "AA:BB", and a name without the prefix keeps its text with
    // underscores turned to colons.
    auto name = path.substr(path.rfind('/') + 1);
    if (name.rfind("dev_", 0) == 0) name = name.substr(4);
    std::replace(name.begin(), name.end(), '_', ':');
    return name;
}

// Closes every stream still alive and then forgets all entries, expired ones included.
template <class T>
void prune_and_close(std::vector<std::weak_ptr<Stream<T>>>& streams) {
    for (auto& w : streams)
        if (auto s = w.lock()) s->close();
    streams.clear();
}

}  // namespace

// Each flag ORs in its bit; unknown flags add nothing and repeats are harmless, so {"read",
// "notify"} gives kRead | kNotify.
std::uint32_t property_bits(const std::vector<std::string>& flags) {
    static const std::pair<const char*, std::uint32_t> table[] = {
        {"broadcast", property::kBroadcast},
        {"read", property::kRead},
        {"write-without-response", property::kWriteWithoutResponse},
        {"write", property::kWrite},
        {"notify", property::kNotify},
        {"indicate", property::kIndicate},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    };
    std::uint32_t bits = 0;
    for (const auto& f : flags)
        for (const auto& [name, bit] : table)
            if (f == name) bits |= bit;
    return bits;
}

// Address "AA:BB" becomes "AA-BB" and is compared ignoring case, so an alias "aa-bb" also counts
// as the default one.
bool is_default_alias(const std::string& alias, const std::string& address) {
    std::string dashed = address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    return same_text_ignoring_case(alias, dashed);
}

// One object may carry several interfaces; each known one is handled in turn and the rest ignored.
// A new service or characteristic wakes its device's waiters so services_or_wait callers look
// again.
void Model::add(const std::string& path, const InterfaceMap& interfaces, bool initial) {
    std::lock_guard g(lock_);
    if (closed_) return;
    for (const auto& [interface, props] : interfaces) {
        if (interface == kAdapterInterface) {
            add_adapter(path, props);
        } else if (interface == kDeviceInterface) {
            add_device(path, props, initial);
        } else if (interface == kServiceInterface) {
            // operator[] creates or overwrites, so a service added again simply has its fields
            // replaced.
            auto& s = services_[path];
            s.device = get_path(props, "Device").value_or(parent_of(path));
            s.uuid = normalise_uuid(get<std::string>(props, "UUID").value_or(""));
            wake_device(s.device);
        } else if (interface == kCharacteristicInterface) {
            auto& c = characteristics_[path];
            c.service = get_path(props, "Service").value_or(parent_of(path));
            c.uuid = normalise_uuid(get<std::string>(props, "UUID").value_or(""));
            // Without a readable Flags list the characteristic gets no property bits, and so
            // neither socket flag below.
            c.properties = property_bits(
                get<std::vector<std::string>>(props, "Flags").value_or(std::vector<std::string>{}));
            // BlueZ lists NotifyAcquired and WriteAcquired on the characteristics whose flags
            // allow them, from the version on that has AcquireNotify and AcquireWrite.
            c.notify_socket = (c.properties & property::kNotify) && props.count("NotifyAcquired");
            c.write_socket =
                (c.properties & property::kWriteWithoutResponse) && props.count("WriteAcquired");
            // The service may not be known yet; then no device is woken.
            if (auto s = services_.find(c.service); s != services_.end())
                wake_device(s->second.device);
        } else if (interface == kDescriptorInterface) {
            auto& d = descriptors_[path];
            d.characteristic = get_path(props, "Characteristic").value_or(parent_of(path));
            d.uuid = normalise_uuid(get<std::string>(props, "UUID").value_or(""));
        }
    }
}

// The entry is created even without Powered, as unknown; an already known value is kept when this
// property set lacks Powered.
void Model::add_adapter(const std::string& path, const PropertyMap& props) {
    auto powered = get<bool>(props, "Powered");
    auto& slot = adapters_[path];
    if (powered) slot = powered;
}

void Model::add_device(const std::string& path, const PropertyMap& props, bool initial) {
    // BlueZ's full answer replaces whatever signals that came before it said: they are older.
    if (initial) devices_.erase(path);
    // try_emplace keeps an existing entry on a later re-add, so adapter and path-derived address
    // are set only on first insertion; update_device then overrides the address when an Address
    // property is readable.
    auto [it, inserted] = devices_.try_emplace(path);
    auto& d = it->second;
    if (inserted) {
        d.adapter = get_path(props, "Adapter").value_or(parent_of(path));
        d.address = address_from_path(path);
    }
    update_device(path, d, props, {});
    // What BlueZ knew before we started is in range only if it still hears it now.
    if (!initial || d.rssi.has_value() || d.connected) mark_present(d);
    // Objects from the initial read raise no event.
    if (!initial) emit(d.adapter, {CentralEvent::Kind::DeviceDiscovered, d.address, {}});
}

// heard_ only grows, so each device marked gets a unique first-heard number; it stays until the
// entry is erased (by an initial re-read or drop_device).
void Model::mark_present(DeviceEntry& d) {
    if (d.present) return;
    d.present = true;
    d.heard = ++heard_;
}

// Only keys present with the expected type change fields, and UUIDs are replaced as a whole.
// Invalidations run after the changes, so a key in both ends up empty; Connected and
// ServicesResolved are never cleared this way.
void Model::update_device(const std::string&, DeviceEntry& d, const PropertyMap& changed,
                          const std::vector<std::string>& invalidated) {
    if (auto a = get<std::string>(changed, "Address")) d.address = *a;
    if (auto n = get<std::string>(changed, "Name")) d.name = *n;
    if (auto a = get<std::string>(changed, "Alias")) d.alias = *a;
    if (auto r = get<std::int16_t>(changed, "RSSI")) d.rssi = *r;
    if (auto u = get<std::vector<std::string>>(changed, "UUIDs")) {
        d.uuids.clear();
        for (const auto& text : *u) d.uuids.push_back(normalise_uuid(text));
    }
    if (auto c = get<bool>(changed, "Connected")) d.connected = *c;
    if (auto s = get<bool>(changed, "ServicesResolved")) d.services_resolved = *s;
    if (contains(invalidated, "Name")) d.name.reset();
    if (contains(invalidated, "Alias")) d.alias.reset();
    if (contains(invalidated, "RSSI")) d.rssi.reset();
}

// Paths not already in the model are ignored; for adapters only Powered is acted on, other adapter
// properties raise nothing.
void Model::change(const std::string& path, const std::string& interface,
                   const PropertyMap& changed, const std::vector<std::string>& invalidated) {
    std::lock_guard g(lock_);
    if (closed_) return;
    if (interface == kAdapterInterface) {
        auto it = adapters_.find(path);
        if (it == adapters_.end()) return;
        if (auto powered = get<bool>(changed, "Powered")) {
            it->second = powered;
            emit(path, {CentralEvent::Kind::StateChanged,
                        {},
                        *powered ? AdapterState::PoweredOn : AdapterState::PoweredOff});
        }
        return;
    }
    if (interface == kDeviceInterface) {
        auto it = devices_.find(path);
        if (it == devices_.end()) return;
        auto& d = it->second;
        const bool was_connected = d.connected;
        update_device(path, d, changed, invalidated);
        // A key counts as touched when it was changed or invalidated.
        auto touches = [&](std::initializer_list<const char*> keys) {
            for (auto k : keys)
                if (changed.count(k) || contains(invalidated, k)) return true;
            return false;
        };
        // Advertising data only changes while the device is heard.
        if (touches({"RSSI", "ManufacturerData", "ServiceData", "TxPower", "Name", "UUIDs",
                     "AdvertisingData", "AdvertisingFlags"}) &&
            !contains(invalidated, "RSSI"))
            mark_present(d);
        // Every device change raises at least one event: Other when neither the connection nor a
        // visible field moved.
        bool said = false;
        if (d.connected != was_connected) {
            emit(d.adapter, {d.connected ? CentralEvent::Kind::DeviceConnected
                                         : CentralEvent::Kind::DeviceDisconnected,
                             d.address,
                             {}});
            // On disconnect the resolved flag is reset and end_link closes notification streams
            // and clears subscriptions, so a reconnect starts from scratch.
            if (!d.connected) {
                d.services_resolved = false;
                end_link(path);
            }
            said = true;
        }
        if (touches({"Name", "Alias", "RSSI", "UUIDs"})) {
            emit(d.adapter, {CentralEvent::Kind::DeviceUpdated, d.address, {}});
            said = true;
        }
        if (!said) emit(d.adapter, {CentralEvent::Kind::Other, d.address, {}});
        // Waiters are woken on any device change, not only ServicesResolved; they must check again
        // themselves.
        wake_device(path);
        return;
    }
    if (interface == kCharacteristicInterface) {
        auto it = characteristics_.find(path);
        // Value changes of a characteristic subscribed through its own socket are skipped, since
        // those notifications arrive via deliver instead.
        if (it == characteristics_.end() || it->second.via_socket) return;
        if (auto value = get<std::vector<std::uint8_t>>(changed, "Value"))
            push_notification(path, *value);
    }
}

// A value reaches streams only when the characteristic is subscribed and its service and device
// stream list are all known; otherwise it is dropped. Expired stream entries are pruned first.
void Model::push_notification(const std::string& characteristic,
                              const std::vector<std::uint8_t>& value) {
    auto it = characteristics_.find(characteristic);
    if (it == characteristics_.end() || !it->second.subscribed) return;
    auto service = services_.find(it->second.service);
    if (service == services_.end()) return;
    auto streams = notification_streams_.find(service->second.device);
    if (streams == notification_streams_.end()) return;
    auto& list = streams->second;
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    for (auto& w : list)
        if (auto s = w.lock()) s->push(Notification{it->second.uuid, value});
}

// Runs on the socket's thread, so it takes the lock here unlike push_notification.
void Model::deliver(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
    std::lock_guard g(lock_);
    if (closed_) return;
    push_notification(characteristic, value);
}

void Model::lose_link(const std::string& device) {
    std::lock_guard g(lock_);
    if (closed_) return;
    end_link(device);
}

// nullopt when either the characteristic or its service is unknown.
std::optional<Model::Reach> Model::reach(const std::string& characteristic) const {
    std::lock_guard g(lock_);
    auto it = characteristics_.find(characteristic);
    if (it == characteristics_.end()) return std::nullopt;
    auto service = services_.find(it->second.service);
    if (service == services_.end()) return std::nullopt;
    return Reach{service->second.device, it->second.uuid, it->second.notify_socket,
                 it->second.write_socket};
}

// Adapter removal reports PoweredOff while its event streams are still open, then closes them, so
// the dropped devices raise no further events. A removed device reports DeviceDisconnected only
// when it was connected.
void Model::remove(const std::string& path, const std::vector<std::string>& interfaces) {
    std::lock_guard g(lock_);
    if (closed_) return;
    for (const auto& interface : interfaces) {
        if (interface == kAdapterInterface) {
            emit(path, {CentralEvent::Kind::StateChanged, {}, AdapterState::PoweredOff});
            if (auto s = event_streams_.find(path); s != event_streams_.end()) {
                prune_and_close(s->second);
                event_streams_.erase(s);
            }
            // Paths are collected first because drop_device erases from devices_, which would
            // invalidate the loop's iterator.
            std::vector<std::string> gone;
            for (const auto& [p, d] : devices_)
                if (d.adapter == path) gone.push_back(p);
            for (const auto& p : gone) drop_device(p);
            adapters_.erase(path);
        } else if (interface == kDeviceInterface) {
            auto it = devices_.find(path);
            if (it == devices_.end()) continue;
            if (it->second.connected)
                emit(it->second.adapter,
                     {CentralEvent::Kind::DeviceDisconnected, it->second.address, {}});
            drop_device(path);
        } else if (interface == kServiceInterface) {
            // Removing a service wakes its device's waiters; removing a characteristic leaves its
            // descriptors in place.
            if (auto s = services_.find(path); s != services_.end()) {
                auto device = s->second.device;
                services_.erase(s);
                wake_device(device);
            }
        } else if (interface == kCharacteristicInterface) {
            characteristics_.erase(path);
        } else if (interface == kDescriptorInterface) {
            descriptors_.erase(path);
        }
    }
}

// end_link runs before the erasures so it still finds the device's characteristics to reset and
// can report the link end; then every object under the path and the device itself go.
void Model::drop_device(const std::string& path) {
    end_link(path);
    std::erase_if(services_, [&](const auto& s) { return under(s.first, path); });
    std::erase_if(characteristics_, [&](const auto& c) { return under(c.first, path); });
    std::erase_if(descriptors_, [&](const auto& d) { return under(d.first, path); });
    devices_.erase(path);
}

// Events are emitted before streams close so listeners see them, and every device, connected or
// not, gets on_link_end. closed_ takes `final`, so clear(false) leaves the model usable for
// BlueZ's return, while after clear(true) any later call returns at once.
void Model::clear(bool final) {
    std::lock_guard g(lock_);
    if (closed_) return;
    // (Iterators spelled out: g++ 12's UBSan at -O1 flags a structured-binding loop over an
    // empty map here.)
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->second.connected)
            emit(it->second.adapter,
                 {CentralEvent::Kind::DeviceDisconnected, it->second.address, {}});
        if (on_link_end) on_link_end(it->first);
    }
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it)
        emit(it->first, {CentralEvent::Kind::StateChanged, {}, AdapterState::PoweredOff});
    for (auto it = event_streams_.begin(); it != event_streams_.end(); ++it)
        prune_and_close(it->second);
    for (auto it = notification_streams_.begin(); it != notification_streams_.end(); ++it)
        prune_and_close(it->second);
    event_streams_.clear();
    notification_streams_.clear();
    // Woken waiters will then find their device gone and get Services::Unknown.
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        signal_all(it->second);
    waiters_.clear();
    adapters_.clear();
    devices_.clear();
    services_.clear();
    characteristics_.clear();
    descriptors_.clear();
    closed_ = final;
}

// Expired or already closed streams are dropped before pushing, so the list does not grow with
// abandoned subscribers.
void Model::emit(const std::string& adapter, CentralEvent event) {
    auto it = event_streams_.find(adapter);
    if (it == event_streams_.end()) return;
    auto& list = it->second;
    std::erase_if(list, [](const auto& w) {
        auto s = w.lock();
        return !s || s->closed();
    });
    for (auto& w : list)
        if (auto s = w.lock()) s->push(event);
}

// on_link_end runs while the lock is held, which is why that callback must not call back into the
// model.
void Model::end_link(const std::string& device) {
    if (auto s = notification_streams_.find(device); s != notification_streams_.end()) {
        prune_and_close(s->second);
        notification_streams_.erase(s);
    }
    for (auto& [path, c] : characteristics_)
        if (under(path, device)) c.subscribed = c.via_socket = false;
    if (on_link_end) on_link_end(device);
    wake_device(device);
}

// Waiters are one-shot: signalled once and forgotten, so a caller must register again to hear the
// next change.
void Model::wake_device(const std::string& device) {
    auto it = waiters_.find(device);
    if (it == waiters_.end()) return;
    signal_all(it->second);
    waiters_.erase(it);
}

std::vector<std::string> Model::adapters() const {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& [path, powered] : adapters_) out.push_back(path);
    // hci2 before hci10.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

// Outer nullopt: no such adapter; inner nullopt: its Powered state is not yet known.
std::optional<std::optional<bool>> Model::adapter_powered(const std::string& adapter) const {
    std::lock_guard g(lock_);
    auto it = adapters_.find(adapter);
    if (it == adapters_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> Model::present_devices(
    const std::string& adapter) const {
    std::lock_guard g(lock_);
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> heard;
    for (const auto& [path, d] : devices_)
        if (d.adapter == adapter && d.present) heard.push_back({d.heard, {path, d.address}});
    // heard values are unique, so the sort gives first-heard order.
    std::sort(heard.begin(), heard.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [order, device] : heard) out.push_back(std::move(device));
    return out;
}

std::optional<std::pair<std::string, std::string>> Model::find_device(const std::string& adapter,
                                                                      const std::string& id) const {
    std::lock_guard g(lock_);
    // Map order makes the first match the one with the lowest path.
    for (const auto& [path, d] : devices_)
        if (d.adapter == adapter && same_text_ignoring_case(d.address, id))
            return std::pair{path, d.address};
    return std::nullopt;
}

std::optional<DeviceEntry> Model::device(const std::string& path) const {
    std::lock_guard g(lock_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

std::vector<Characteristic> Model::characteristics(const std::string& device) const {
    std::lock_guard g(lock_);
    std::vector<Characteristic> out;
    // Object paths carry the attribute handles in fixed-width hex, so path order is the
    // device's own attribute order.
    for (const auto& [path, c] : characteristics_) {
        auto s = services_.find(c.service);
        if (s == services_.end() || s->second.device != device) continue;
        Characteristic ch{c.uuid, s->second.uuid, c.properties, {}};
        for (const auto& [dpath, d] : descriptors_)
            if (d.characteristic == path) ch.descriptors.push_back(d.uuid);
        out.push_back(std::move(ch));
    }
    return out;
}

std::optional<std::string> Model::find_characteristic(const std::string& device,
                                                      const Characteristic& which) const {
    std::lock_guard g(lock_);
    // Both UUIDs are normalised so the caller's spelling or case does not matter; the first match
    // in path order wins.
    const auto uuid = normalise_uuid(which.uuid);
    const auto service_uuid = normalise_uuid(which.service_uuid);
    for (const auto& [path, c] : characteristics_) {
        auto s = services_.find(c.service);
        if (s == services_.end() || s->second.device != device) continue;
        if (c.uuid == uuid && s->second.uuid == service_uuid) return path;
    }
    return std::nullopt;
}

void Model::set_subscribed(const std::string& characteristic, bool on, bool via_socket) {
    std::lock_guard g(lock_);
    if (auto it = characteristics_.find(characteristic); it != characteristics_.end()) {
        it->second.subscribed = on;
        // via_socket can only be true while subscribed; turning off clears both.
        it->second.via_socket = on && via_socket;
    }
}

StreamPtr<CentralEvent> Model::open_events(const std::string& adapter, asio::any_io_executor ex) {
    // Created before the lock so the allocation happens outside it; a closed model or unknown
    // adapter gives an already ended stream, never null.
    auto stream = std::make_shared<Stream<CentralEvent>>(std::move(ex));
    std::lock_guard g(lock_);
    if (closed_ || !adapters_.count(adapter))
        stream->close();
    else
        event_streams_[adapter].push_back(stream);
    return stream;
}

StreamPtr<Notification> Model::open_notifications(const std::string& device,
                                                  asio::any_io_executor ex) {
    std::lock_guard g(lock_);
    auto it = devices_.find(device);
    // Unlike open_events this returns null, letting the caller tell "not connected" from an ended
    // stream.
    if (closed_ || it == devices_.end() || !it->second.connected) return nullptr;
    auto stream = std::make_shared<Stream<Notification>>(std::move(ex));
    notification_streams_[device].push_back(stream);
    return stream;
}

// Checks go in order Unknown, NotConnected, Resolved; only a connected, unresolved device
// registers `wake`, under the same lock as the check, so no change in between is missed.
Model::Services Model::services_or_wait(const std::string& device,
                                        const OneShotPtr<>& wake) {
    std::lock_guard g(lock_);
    auto it = devices_.find(device);
    if (closed_ || it == devices_.end()) return Services::Unknown;
    if (!it->second.connected) return Services::NotConnected;
    if (it->second.services_resolved) return Services::Resolved;
    add_waiter(waiters_[device], wake);
    return Services::Waiting;
}

}  // namespace ble::bluez
