#pragma once
// BlueZ's object tree as this backend sees it: adapters, devices and their GATT services,
// characteristics and descriptors, kept current from the ObjectManager and PropertiesChanged
// signals on the loop thread and read from any thread. It also turns those changes into the
// adapter events and notifications of the interface.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/central.hpp"

namespace ble::bluez {

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kDescriptorInterface = "org.bluez.GattDescriptor1";

using PropertyMap = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, PropertyMap>;

struct DeviceEntry {
    std::string adapter;  // object path of its adapter
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> alias;
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> uuids;
    bool connected = false;
    bool services_resolved = false;
    // Seen in range while this backend runs (BlueZ also keeps devices it saw long ago), and
    // when, as a count: the devices are listed in the order they were first heard.
    bool present = false;
    std::uint64_t heard = 0;
};

// The GATT characteristic flags of BlueZ as characteristic property bits.
std::uint32_t property_bits(const std::vector<std::string>& flags);
// The alias BlueZ makes up for a device without a name: its address with dashes.
bool is_default_alias(const std::string& alias, const std::string& address);

class Model {
  public:
    // Loop thread: the changes BlueZ reports. `initial` marks the objects read at start, which
    // are not news to anybody.
    void add(const std::string& path, const InterfaceMap& interfaces, bool initial);
    void remove(const std::string& path, const std::vector<std::string>& interfaces);
    void change(const std::string& path, const std::string& interface, const PropertyMap& changed,
                const std::vector<std::string>& invalidated);
    // BlueZ left the bus (or the bus went away, `final`): every link is gone, every adapter
    // reported off, every stream ended.
    void clear(bool final);

    // Any thread.
    std::vector<std::string> adapters() const;  // object paths, hci0 first
    std::optional<std::optional<bool>> adapter_powered(const std::string& adapter) const;
    // (object path, address) of the devices seen in range while this backend runs.
    std::vector<std::pair<std::string, std::string>> present_devices(
        const std::string& adapter) const;
    // (object path, address) of the adapter's device with this address, in any letter case.
    std::optional<std::pair<std::string, std::string>> find_device(const std::string& adapter,
                                                                   const std::string& id) const;
    std::optional<DeviceEntry> device(const std::string& path) const;
    std::vector<Characteristic> characteristics(const std::string& device) const;
    // The object path of the first characteristic of `device` with this UUID in a service with
    // that UUID.
    std::optional<std::string> find_characteristic(const std::string& device,
                                                   const Characteristic& which) const;
    // `via_socket`: its notifications come through a socket of ours (AcquireNotify), and the
    // value changes BlueZ may still signal are not news.
    void set_subscribed(const std::string& characteristic, bool on, bool via_socket = false);

    // What the backend needs to know to reach one characteristic.
    struct Reach {
        std::string device;  // object path
        Uuid uuid;
        bool notify_socket = false;  // BlueZ offers AcquireNotify for it
        bool write_socket = false;   // BlueZ offers AcquireWrite for it
    };
    std::optional<Reach> reach(const std::string& characteristic) const;

    // Any thread: one notification of a subscribed characteristic, from its socket.
    void deliver(const std::string& characteristic, const std::vector<std::uint8_t>& value);
    // Loop thread: a socket of the device ended, which means its link is gone.
    void lose_link(const std::string& device);
    // Loop thread, under the model's lock (it must not call back into the model): the link
    // of `device` ended, for whatever reason.
    std::function<void(const std::string& device)> on_link_end;

    // A new stream of the adapter's events; an ended one when the backend has closed.
    StreamPtr<CentralEvent> open_events(const std::string& adapter, asio::any_io_executor ex);
    // A new stream of the device's notifications, ended when the link goes; none when the
    // device is not connected.
    StreamPtr<Notification> open_notifications(const std::string& device, asio::any_io_executor ex);

    enum class Services { Resolved, NotConnected, Unknown, Waiting };
    // Whether the device's services are resolved; when not yet, `wake` is woken at its next
    // change (checked and registered under one lock, so no change is missed).
    Services services_or_wait(const std::string& device, const OneShotPtr<>& wake);

  private:
    void emit(const std::string& adapter, CentralEvent event);
    void end_link(const std::string& device);  // closes notification streams, wakes waiters
    void push_notification(const std::string& characteristic,
                           const std::vector<std::uint8_t>& value);
    void wake_device(const std::string& device);
    void drop_device(const std::string& path);
    void add_adapter(const std::string& path, const PropertyMap& props);
    void add_device(const std::string& path, const PropertyMap& props, bool initial);
    void update_device(const std::string& path, DeviceEntry& d, const PropertyMap& changed,
                       const std::vector<std::string>& invalidated);

    struct ServiceEntry {
        std::string device;
        Uuid uuid;
    };
    struct CharacteristicEntry {
        std::string service;
        Uuid uuid;
        std::uint32_t properties = 0;
        bool subscribed = false;
        bool via_socket = false;
        bool notify_socket = false;
        bool write_socket = false;
    };
    struct DescriptorEntry {
        std::string characteristic;
        Uuid uuid;
    };

    void mark_present(DeviceEntry& d);

    mutable std::mutex lock_;
    bool closed_ = false;
    std::uint64_t heard_ = 0;
    std::map<std::string, std::optional<bool>> adapters_;  // path → Powered, once known
    std::map<std::string, DeviceEntry> devices_;
    std::map<std::string, ServiceEntry> services_;
    std::map<std::string, CharacteristicEntry> characteristics_;
    std::map<std::string, DescriptorEntry> descriptors_;
    std::map<std::string, std::vector<std::weak_ptr<Stream<CentralEvent>>>> event_streams_;
    std::map<std::string, std::vector<std::weak_ptr<Stream<Notification>>>> notification_streams_;
    std::map<std::string, std::vector<OneShotPtr<>>> waiters_;
};

}  // namespace ble::bluez
