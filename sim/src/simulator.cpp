/*
 * Builds the simulated BLE manager from the settings. A seed, taken from the settings or else
 * drawn from std::random_device, goes to both the gimbal device and the radio. The optional report
 * is set up before any device is made, and the device list goes to make_radio with the gimbal
 * first when present.
 */
#include "zarvo_sim/simulator.hpp"

#include <random>

#include <fmt/format.h>

#include "devices.hpp"
#include "report.hpp"

namespace zarvo::sim {

expected<ble::ManagerPtr, std::string> make_manager(const Settings& settings) {
    std::uint64_t seed = 0;
    if (settings.seed) {
        seed = *settings.seed;
    } else {
        std::random_device entropy;
        // entropy() yields an unsigned int, typically 32 bits; widening the first draw before the
        // shift lets two draws fill the 64-bit seed.
        seed = (std::uint64_t{entropy()} << 32) ^ entropy();
    }

    std::shared_ptr<Report> report;
    if (settings.report) {
        // Written at once, empty: a path that cannot be written is refused before any work.
        report = std::make_shared<Report>(*settings.report);
        if (auto w = report->write(); !w)
            return unexpected(fmt::format("ZARVO_SIM: bad setting \"report={}\": {}",
                                          *settings.report, w.error()));
        report->write_at_exit();
    }

    std::vector<std::shared_ptr<ble::sim::Device>> devices;
    if (settings.present) devices.push_back(std::make_shared<GimbalDevice>(settings, report, seed));
    // Numbered from 1, so with devices at 0 none are added.
    for (unsigned k = 1; k <= settings.devices; ++k)
        devices.push_back(std::make_shared<OtherDevice>(k));

    ble::sim::RadioOptions options;
    options.adapter = settings.adapter;
    // Seconds given as a double become whole nanoseconds, truncated: 1.5 gives 1500000000.
    if (settings.power_off_after)
        options.power_off_after = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*settings.power_off_after));
    options.seed = seed;
    return ble::sim::make_radio(options, std::move(devices));
}

}  // namespace zarvo::sim
