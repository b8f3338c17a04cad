// Connecting for a command: every subcommand that works on the gimbal connects, announces the
// connection, runs its work and disconnects in the same way.

#include "connect.hpp"

#include <exception>

#include <fmt/format.h>

#include "backend.hpp"
#include "output.hpp"

namespace vizizaru {

asio::awaitable<zarvo::Result<zarvo::Zarvo>> connect_announced(const Cli& cli,
                                                               ble::ManagerPtr manager,
                                                               zarvo::Duration scan_timeout,
                                                               const zarvo::Cancel& cancel,
                                                               Runtime& rt, bool json_event) {
    const zarvo::Selector selector{cli.id, cli.name};
    auto connected = co_await zarvo::Zarvo::connect(std::move(manager), rt.background, selector,
                                                    scan_timeout, cli.verbose, &cancel);
    if (!connected) co_return zarvo::fail(connected.error());
    const zarvo::Found& device = connected->device();
    if (json_event) {
        output::json_line(nlohmann::json{
            {"event", "connected"},
            {"id", device.id},
            {"name", device.name ? nlohmann::json(*device.name) : nlohmann::json(nullptr)}});
    } else if (!cli.json) {
        output::err(fmt::format("connected to {} ({})", device.label(), device.id));
        if (connected->received() == 0) output::err("note: nothing received from the gimbal yet");
    }
    co_return connected;
}

asio::awaitable<zarvo::Result<void>> connect_and_run(const Cli& cli, const zarvo::Cancel& cancel,
                                                     Runtime& rt, ConnectionWork work) {
    auto scan_timeout = seconds_arg("scan-timeout", cli.scan_timeout);
    if (!scan_timeout) co_return zarvo::fail(scan_timeout.error());
    auto manager = make_manager(cli, rt.background);
    if (!manager) co_return zarvo::fail(manager.error());

    auto connected = co_await connect_announced(cli, *manager, *scan_timeout, cancel, rt, false);
    if (!connected) co_return zarvo::fail(connected.error());
    zarvo::Zarvo& gimbal = *connected;

    // The connection is closed on every way out of the work, before its outcome is reported.
    zarvo::Result<void> outcome;
    std::exception_ptr thrown;
    try {
        outcome = co_await work(gimbal);
    } catch (...) {
        thrown = std::current_exception();
    }
    co_await gimbal.disconnect();
    if (thrown) std::rethrow_exception(thrown);
    co_return outcome;
}

}  // namespace vizizaru
