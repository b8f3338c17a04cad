#pragma once
// The simulated gimbal as a Bluetooth LE peripheral of BlueZ: a GATT application with the
// gimbal's services and characteristics, an LE advertisement with its name and services, and
// the link between the gimbal and the central that connects.
//
// The gimbal is the simulator's device, driven exactly as the simulated radio drives it: a
// central connecting is the device's `connect`, a subscription its `subscribed`, a write its
// `written`, the end of the connection its `disconnected`; what the device notifies goes out
// as notifications, and when the device drops the link (disconnect-after), the central is
// disconnected.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/sim.hpp"
#include "ble/stream.hpp"
#include "bus.hpp"
#include "zarvo/expected.hpp"

namespace zarvo::peripheral {

class Server {
  public:
    Server(asio::any_io_executor executor, Bus& bus, std::shared_ptr<ble::sim::Device> gimbal);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves on `adapter` (a name such as hci1, or empty for BlueZ's first adapter): powers
    // it on if it is off, registers the application, then the advertisement. The message says
    // what stood in the way.
    asio::awaitable<expected<void, std::string>> start(std::string adapter);

    // Completes when BlueZ or the adapter goes away, with what happened.
    asio::awaitable<std::string> failed();

    // The gimbal switches off: every central is disconnected, then the advertisement and the
    // application are withdrawn.
    asio::awaitable<void> stop();

  private:
    class Link;
    struct Characteristic {
        ble::Characteristic spec;
        std::string path;
        std::vector<std::uint8_t> value;
        bool notifying = false;
        std::unique_ptr<sdbus::IObject> object;
    };

    void watch_bluez();
    void build_application();
    void build_advertisement();

    void device_signal(const std::string& path, const std::string& interface,
                       const std::map<std::string, sdbus::Variant>& properties);
    void central_connected(const std::string& path);
    void central_gone(const std::string& path);
    void disconnect_central(const std::string& path);

    void start_notify(Characteristic& c);
    void written(Characteristic& c, const std::vector<std::uint8_t>& value);
    void notify(const ble::Uuid& uuid, std::vector<std::uint8_t> value);
    void gimbal_dropped();
    void end_link();
    void fail(std::string why);

    bool is_device(const std::string& path) const;

    asio::any_io_executor executor_;
    Bus& bus_;
    std::shared_ptr<ble::sim::Device> gimbal_;

    std::string adapter_path_;
    std::string adapter_name_;
    std::vector<sdbus::Slot> matches_;
    std::vector<std::unique_ptr<sdbus::IObject>> services_;
    std::vector<std::unique_ptr<Characteristic>> characteristics_;
    std::unique_ptr<sdbus::IObject> advertisement_;
    bool application_registered_ = false;
    bool advertisement_registered_ = false;

    std::set<std::string> centrals_;  // device paths of the connected centrals
    std::shared_ptr<Link> link_;      // the gimbal's link while a central is connected

    std::string failure_;
    ble::OneShotPtr<> failure_wake_;
};

}  // namespace zarvo::peripheral
