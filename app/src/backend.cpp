#include "backend.hpp"

#include <cstdlib>

#include "zarvo_sim/settings.hpp"
#include "zarvo_sim/simulator.hpp"

namespace vizizaru {

zarvo::Result<ble::ManagerPtr> make_manager(const Cli& cli, asio::any_io_executor background) {
    (void)background;
    if (cli.simulate) {
        const char* text = std::getenv("ZARVO_SIM");
        auto settings = zarvo::sim::parse_settings(text ? text : "");
        if (!settings) return zarvo::fail(zarvo::Error::invalid(settings.error()));
        auto manager = zarvo::sim::make_manager(*settings);
        if (!manager) return zarvo::fail(zarvo::Error::invalid(manager.error()));
        return *manager;
    }
    return zarvo::fail(zarvo::Error::ble(
        "there is no Bluetooth backend for this platform yet; --simulate runs the built-in "
        "simulated gimbal without Bluetooth"));
}

}  // namespace vizizaru
