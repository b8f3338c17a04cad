#pragma once
// A private D-Bus bus for one test, with BlueZ mocked on it (dbusmock's bluez5 template with
// gimbals, zarvo_bluez.py): started by the constructor, stopped by the destructor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace sdbus {
class IConnection;
}

namespace bluez_test {

struct BusOptions {
    // The bus's policy refuses every message to org.bluez (a user without the right).
    bool deny_bluez = false;
};

class BluezBus {
  public:
    // `parameters`: the mock's JSON parameters (see zarvo_bluez.py); no mock when empty.
    explicit BluezBus(const std::string& parameters, BusOptions options = {});
    ~BluezBus();
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    // What DBUS_SYSTEM_BUS_ADDRESS must say to reach this bus.
    const std::string& address() const { return address_; }
    // Points this process's DBUS_SYSTEM_BUS_ADDRESS here (call before any thread starts).
    void use_in_this_process() const;

    void start_bluez(const std::string& parameters);
    void stop_bluez();  // as when bluetoothd ends
    // Another process that takes the name org.bluez and never answers.
    void start_silent_bluez();

    // The mock's record of the calls it answered ("Connect AA:…", "WriteValue <uuid> command").
    std::vector<std::string> history();
    std::vector<std::vector<std::uint8_t>> written(const std::string& address);
    void drop_link(const std::string& address);
    // BlueZ closes the sockets it handed out for the device while its link stays up.
    void close_sockets(const std::string& address);
    void set_powered(const std::string& adapter, bool powered);
    void notify(const std::string& address, const std::vector<std::uint8_t>& bytes);
    void add_device(const std::string& json);
    void set_rssi(const std::string& address, std::int16_t rssi);

    std::string mock_log() const;

  private:
    void wait_for_bluez(bool present);
    sdbus::IConnection& control();

    testing_support::TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    int mock_runs_ = 0;
    std::unique_ptr<sdbus::IConnection> control_;
};

// An address where no bus listens.
std::string no_bus_address();

}  // namespace bluez_test
