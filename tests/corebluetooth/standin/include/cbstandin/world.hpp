#pragma once
// What the CoreBluetooth stand-in's objects see: the adapter's state, the permission answer, the
// devices in range with their advertisements, GATT layout and behaviour. Tests set it up from
// plain C++; every central manager created afterwards lives in it, and changes reach the managers
// as the framework's delegate callbacks on their own queues.
//
// Devices answer on a radio thread of their own. The calls here never block on a manager's
// queue, so they may be made from a device's write handler too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cbstandin {

// The framework's manager states, with its values.
enum class State { Unknown = 0, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };

struct CharacteristicSpec {
    std::string uuid;  // as the framework takes it: "FFF4" or a full UUID
    std::uint32_t properties = 0;
    std::vector<std::string> descriptors;
};

struct ServiceSpec {
    std::string uuid;
    std::vector<CharacteristicSpec> characteristics;
};

struct DeviceSpec {
    std::string identifier;                      // the peripheral's UUID, any case
    std::optional<std::string> gap_name;         // what the peripheral object's name gives
    std::optional<std::string> local_name;       // the advertised local name
    std::optional<int> rssi = -60;               // none: reported as 127, "not available"
    std::vector<std::string> advertised;         // advertised service UUIDs
    std::vector<std::string> overflow;           // service UUIDs in the overflow area
    std::vector<ServiceSpec> services;           // the GATT layout found by discovery
    bool advertising = true;                     // seen by a scan
    bool answers_connect = true;                 // false: a connection attempt never completes
    bool answers_discovery = true;               // false: service discovery never completes
    std::optional<std::string> connect_error;    // a connection attempt fails with this text
    std::optional<std::string> discovery_error;  // service discovery fails with this text
    int write_credits = 4;                       // writes without response in flight at most
    bool announces_ready = true;                 // says when it can take writes again
    bool takes_writes = true;                    // false: once full, its write queue stays full
    std::size_t max_write = 182;                 // longest write without response
    std::chrono::milliseconds latency{1};        // before each answer of the device
};

struct Write {
    std::string characteristic;  // its UUID as the framework prints it
    std::vector<std::uint8_t> value;
    bool with_response = false;
};

class Device;

// Why a link the central did not close ended, as the framework's error says.
enum class LinkLoss {
    PeripheralDisconnected,  // the peripheral closed it
    ConnectionTimeout,       // the supervision timeout: out of range, switched off
    Unknown,                 // the framework's catch-all
};

// Called on the radio thread for each write the device receives.
using WriteHandler = std::function<void(Device& device, const Write& write)>;

// One device in range. Handles stay valid for the whole process.
class Device {
  public:
    virtual ~Device() = default;
    virtual const DeviceSpec& spec() const = 0;

    virtual void on_write(WriteHandler handler) = 0;
    // Sends a notification on a characteristic to every central subscribed to it (then).
    virtual void notify(const std::string& characteristic, std::vector<std::uint8_t> value,
                        std::chrono::nanoseconds after = std::chrono::nanoseconds::zero()) = 0;
    // Sends an advertisement again, with a new local name and signal strength when given.
    virtual void advertise(std::optional<std::string> local_name = std::nullopt,
                           std::optional<int> rssi = std::nullopt) = 0;
    // The link to every connected central is lost. Service discovery under way fails with the
    // same error first.
    virtual void drop_link(LinkLoss why = LinkLoss::PeripheralDisconnected) = 0;
    // The device changes its GATT database: every connected central's services are invalidated
    // (peripheral:didModifyServices:) and its characteristics go stale.
    virtual void modify_services() = 0;

    // What the device received and how the centrals treated it.
    virtual std::vector<Write> writes() const = 0;
    virtual std::size_t dropped_writes() const = 0;  // written while the central could not send
    virtual int connections() const = 0;             // links open now
    virtual int subscriptions() const = 0;           // characteristics notifying now
    virtual int connection_attempts() const = 0;
    virtual int pending_connections() const = 0;  // attempts neither completed nor cancelled
};

// A world with no device, the adapter powered on and the permission granted, new managers
// hearing Unknown first and the adapter's state 20 ms later.
void reset();

// A new manager first hears Unknown ("an update is imminent") and the adapter's state `delay`
// later (after the permission prompt, while one is open).
void set_first_state_delay(std::chrono::milliseconds delay);

// The adapter's state; managers hear of the change through centralManagerDidUpdateState:.
// Leaving the powered-on state ends every link and every scan without any other callback, as
// the framework does. Falling below powered off (unknown, resetting, unsupported, unauthorized)
// also invalidates every peripheral object the managers handed out: the framework hands out new
// ones for the same identifiers once retrieved or discovered again, and ignores the old ones.
void set_state(State state);
State state();

// While the permission prompt is open, a new manager hears no state at all; answering it
// delivers the state (Unauthorized when refused).
void open_permission_prompt();
void answer_permission_prompt(bool allowed);

std::shared_ptr<Device> add_device(DeviceSpec spec);

// Managers created so far, and how many of them are scanning now.
int managers();
int scanning();
// Scans started with CBCentralManagerScanOptionAllowDuplicatesKey, since the last reset.
int scans_with_duplicates();

// Calls the framework only logs and ignores, since the last reset: a command (scanning,
// connecting, retrieving peripherals) while the manager is not powered on, or any use of a
// peripheral object that was invalidated.
int misuses();

}  // namespace cbstandin
