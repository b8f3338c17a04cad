/*
 * Builds the Bluetooth LE manager that the commands use. With --simulate it is the simulator,
 * configured from ZARVO_SIM; otherwise the branch is fixed at compile time: CoreBluetooth on
 * macOS, the separately loaded BlueZ module on Linux, and an error anywhere else. On Linux the
 * steps run in order: load the module, fill the options, call the entry with the layout stamp,
 * then read the BluezOpened it filled. Each failure becomes a zarvo error that says what to do and
 * points to --simulate.
 */
#include "backend.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#if defined(__APPLE__)
#include "ble/corebluetooth.hpp"
#elif defined(__linux__)
#include "bluez_module.hpp"
#endif
#include "platform/console.hpp"
#include "zarvo_sim/settings.hpp"
#include "zarvo_sim/simulator.hpp"

namespace vizizaru {

zarvo::Result<ble::ManagerPtr> make_manager(const Cli& cli, asio::any_io_executor background) {
    (void)background;
    if (cli.simulate) {
        const char* text = std::getenv("ZARVO_SIM");
        // An unset ZARVO_SIM is passed to the parser as empty text rather than null.
        auto settings = zarvo::sim::parse_settings(text ? text : "");
        if (!settings) return zarvo::fail(zarvo::Error::invalid(settings.error()));
        auto manager = zarvo::sim::make_manager(*settings);
        if (!manager) return zarvo::fail(zarvo::Error::invalid(manager.error()));
        return *manager;
    }
#if defined(__APPLE__)
    // CoreBluetooth; macOS asks for the Bluetooth permission when the adapters are first listed.
    ble::corebluetooth::Options options;
    // Backend trace lines reach stderr only with --verbose.
    if (cli.verbose) options.trace = [](std::string_view line) { platform::console::err(line); };
    return ble::corebluetooth::make_manager(std::move(options));
#elif defined(__linux__)
    // BlueZ over the system bus, from its own module; the probe is bounded, so a machine
    // without either ends here at once, saying which one is missing.
    auto entry = load_bluez_module();
    // A module that is missing or has no entry point ends the run here, before any options are
    // built.
    if (!entry)
        return zarvo::fail(zarvo::Error::ble("can't load the BlueZ backend (" + entry.error() +
                                             "); --simulate runs the built-in simulated gimbal"));
    ble::bluez::Options options;
    // Forces notifications and writes through D-Bus messages, to measure the sockets against.
    if (const char* off = std::getenv("VIZIZARU_BLUEZ_NO_ACQUIRE"); off && *off && *off != '0')
        options.acquire = false;
    if (cli.verbose) options.trace = [](const std::string& line) { platform::console::err(line); };
    BluezOpened bluez;
    // A false return means the module refused the layout stamp, so it read neither the options nor
    // `bluez`. A true return with no manager means BlueZ itself was unreachable.
    if (!(*entry)(kBluezModuleLayout, options, bluez))
        return zarvo::fail(zarvo::Error::ble(
            "can't load the BlueZ backend (its module is from another build of vizizaru)"));
    if (!bluez.manager) {
        using Missing = ble::bluez::Unavailable::Missing;
        const char* remedy = "";
        // Turns which piece was missing into the one step the user can take about it.
        switch (bluez.missing) {
            case Missing::SystemBus:
                remedy = "Linux reaches Bluetooth through BlueZ over that bus";
                break;
            case Missing::Bluez:
                remedy = "start it with: sudo systemctl start bluetooth";
                break;
            case Missing::Permission:
                remedy = "add yourself to the bluetooth group and log in again";
                break;
        }
        return zarvo::fail(
            zarvo::Error::ble(bluez.message + "; " + remedy +
                              ". --simulate runs the built-in simulated gimbal without Bluetooth"));
    }
    return bluez.manager;
#else
    // Only platforms that are neither macOS nor Linux compile to this branch.
    return zarvo::fail(zarvo::Error::ble(
        "there is no Bluetooth backend for this platform yet; --simulate runs the built-in "
        "simulated gimbal without Bluetooth"));
#endif
}

}  // namespace vizizaru
