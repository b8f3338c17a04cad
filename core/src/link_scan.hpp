#pragma once
// The adapter and the scan under `scan` and `Zarvo::connect`, private to the link module's
// sources.

#include <functional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "ble/central.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace zarvo {

// The advertised service that marks a gimbal, and its two characteristics.
ble::Uuid fff0_uuid();
ble::Uuid fff4_uuid();
ble::Uuid fff5_uuid();

// The sightings of a scan in order of first sighting, and the peripheral that matched.
struct ScanOutcome {
    std::vector<Found> devices;
    ble::PeripheralPtr matched;  // null when the scan ended without a match
};

// Merges one sighting into the scan's list (one record per id, in order of first sighting).
// True when the sighting is new or changed the record's name or FFF0 flag: the record is then
// replaced in place. Otherwise only the signal strength is updated (when the sighting has one).
bool merge_found(std::vector<Found>& devices, const Found& sighting);

class Bluetooth {
  public:
    // The first adapter, once it is powered on (8 s for the library to answer, 3 s for power).
    // The library's answer is awaited on `probe` (the caller's executor when none is given),
    // so that an answer that never comes is left behind there.
    static asio::awaitable<Result<Bluetooth>> open(ble::ManagerPtr manager,
                                                   asio::any_io_executor probe = {});

    // The scan record of one peripheral; never fails (an empty record when nothing is known).
    static asio::awaitable<Found> found(ble::Peripheral& peripheral);

    // Scans until `timeout`, the end of the adapter's events, `cancel` (fired), power-off,
    // or a sighting for which `stop_when` answers true. `on_change` hears of every new device
    // and of every change of a device's name or FFF0 flag. Scanning is stopped on every exit.
    asio::awaitable<Result<ScanOutcome>> scan(Duration timeout, Cancel cancel,
                                              std::function<void(const Found&)> on_change,
                                              std::function<bool(const Found&)> stop_when);

    const ble::AdapterPtr& adapter() const { return adapter_; }

  private:
    Bluetooth(ble::ManagerPtr m, ble::AdapterPtr a)
        : manager_(std::move(m)), adapter_(std::move(a)) {}
    ble::ManagerPtr manager_;
    ble::AdapterPtr adapter_;
};

}  // namespace zarvo
