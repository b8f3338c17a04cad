// Connecting for a command: every subcommand that works on the gimbal connects, announces the
// connection, runs its work and disconnects in the same way.

#include "connect.hpp"

#include <exception>

#include <fmt/format.h>

#include "backend.hpp"

namespace vizizaru {

// The time limit is checked before the central is made, so a bad value fails first; either error
// is passed on unchanged.
zarvo::Result<ScanSetup> scan_setup(const Cli& cli, Runtime& rt, std::string_view option,
                                    double seconds) {
    auto duration = seconds_arg(option, seconds);
    if (!duration) return zarvo::fail(duration.error());
    auto manager = make_manager(cli, rt.background);
    if (!manager) return zarvo::fail(manager.error());
    return ScanSetup{std::move(*manager), *duration};
}

zarvo::Result<ScanSetup> scan_setup(const Cli& cli, Runtime& rt) {
    return scan_setup(cli, rt, "scan-timeout", cli.scan_timeout);
}

asio::awaitable<zarvo::Result<zarvo::Zarvo>> connect_announced(
    const Cli& cli, const ScanSetup& setup, const zarvo::Cancel& cancel, Runtime& rt,
    output::ReplySink& replies, bool json_event) {
    zarvo::ConnectOptions options{
        .selector = {cli.id, cli.name}, .scan_timeout = setup.duration, .cancel = cancel};
    // With --verbose the connection's trace lines go to standard error as they come.
    if (cli.verbose) options.trace = [](std::string_view line) { output::err(line); };
    auto connected =
        co_await zarvo::Zarvo::connect(setup.manager, rt.background, std::move(options));
    if (!connected) co_return zarvo::fail(connected.error());
    const zarvo::Found& device = connected->device();
    // The JSON event goes to the replies as an output line, with a null name for a device that has
    // none. The text announcement goes to their error stream, and is left out entirely under
    // --json.
    if (json_event) {
        replies.json_line(nlohmann::json{
            {"event", "connected"},
            {"id", device.id},
            {"name", device.name ? nlohmann::json(*device.name) : nlohmann::json(nullptr)}});
    } else if (!cli.json) {
        replies.err(fmt::format("connected to {} ({})", device.label(), device.id));
        // An extra note when the link is up but nothing has been received from the gimbal so far.
        if (connected->received() == 0) replies.err("note: nothing received from the gimbal yet");
    }
    co_return connected;
}

asio::awaitable<zarvo::Result<void>> connect_and_run(const Cli& cli, const zarvo::Cancel& cancel,
                                                     Runtime& rt, ConnectionWork work) {
    auto setup = scan_setup(cli, rt);
    if (!setup) co_return zarvo::fail(setup.error());

    // A one-shot command always announces on the standard streams in text form, never as a JSON
    // event.
    auto connected =
        co_await connect_announced(cli, *setup, cancel, rt, output::standard_streams(), false);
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
    // Rethrown only after the disconnect, with its original type, so a throwing work still leaves
    // the gimbal disconnected.
    if (thrown) std::rethrow_exception(thrown);
    co_return outcome;
}

}  // namespace vizizaru
