// `vizizaru scan`: lists the devices nearby, by default only those that look like a gimbal.

#include "scan_command.hpp"

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "output.hpp"
#include "run.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru {

// The signal is right-aligned in four columns and an unknown one is four spaces, so the name
// column lines up either way: -67 gives " -67", 100 gives " 100".
std::string found_line(const zarvo::Found& found) {
    const std::string signal = found.rssi ? fmt::format("{:>4}", *found.rssi) : std::string(4, ' ');
    return fmt::format("{}  {} dBm  {}{}", found.id, signal, found.name.value_or("(no name)"),
                       found.fff0 ? "  [FFF0]" : "");
}

// An absent name or signal becomes JSON null rather than a missing key, so every record carries
// all four keys.
nlohmann::ordered_json found_json(const zarvo::Found& found) {
    nlohmann::ordered_json record;
    record["id"] = found.id;
    record["name"] = found.name ? nlohmann::ordered_json(*found.name) : nullptr;
    record["rssi"] = found.rssi ? nlohmann::ordered_json(*found.rssi) : nullptr;
    record["fff0"] = found.fff0;
    return record;
}

asio::awaitable<zarvo::Result<void>> scan_command(const Cli& cli, const command::Scan& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt) {
    // When the setup fails, the command ends before any scanning starts.
    auto setup = scan_setup(cli, rt, "seconds", cmd.seconds);
    if (!setup) co_return zarvo::fail(setup.error());

    const bool json = cli.json;
    const bool all = cmd.all;
    // The same filter decides both the live lines and the final list, so text and JSON output show
    // the same devices.
    const auto listed = [all](const zarvo::Found& f) { return all || f.looks_like_zarvo(); };
    if (!json) output::err(fmt::format("scanning for {} s\u2026", zarvo::fmt_num(cmd.seconds)));

    // Text mode lists each device as it is seen, and again when its name or FFF0 flag changes.
    std::function<void(const zarvo::Found&)> report = [json, listed](const zarvo::Found& f) {
        // In JSON mode the callback prints nothing; the only output is the array written after the
        // scan ends.
        if (!json && listed(f)) output::out(found_line(f));
    };
    zarvo::ScanOptions options{.timeout = setup->duration,
                               .cancel = cancel,
                               .on_change = std::move(report),
                               .probe = rt.background};
    // This completes only when the timeout has run out or `cancel` fires, and it yields every
    // device seen, whether listed or not.
    auto devices = co_await zarvo::scan(setup->manager, std::move(options));
    if (!devices) co_return zarvo::fail(devices.error());

    std::vector<zarvo::Found> kept;
    // Devices are moved out of the scan result, which is not used again.
    for (auto& f : *devices)
        if (listed(f)) kept.push_back(std::move(f));
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& f : kept) array.push_back(found_json(f));
        output::json_line(array);
    } else if (kept.empty()) {
        output::err("no Zarvo seen (try --all, and make sure the Zarvo app isn't connected to it)");
    }
    co_return zarvo::Result<void>{};
}

}  // namespace vizizaru
