/*
 * Decides how a parsed command runs: scan and record get their own coroutines, and every other
 * command is first prepared, then handed with its Prepared work to connect_and_run. prepare maps
 * each Command alternative through a visitor, and the scan, shell and record alternatives fail
 * there as invalid.
 */
#include "run.hpp"

#include <fmt/format.h>

namespace vizizaru {

zarvo::Result<Prepared> prepare(const Cli& cli, const Command& command,
                                const zarvo::Cancel& cancel) {
    // Holds references only, so it must not outlive the cli and cancel passed in; std::visit needs
    // an overload for every Command alternative to compile.
    struct Dispatch {
        const Cli& cli;
        const zarvo::Cancel& cancel;
        zarvo::Result<Prepared> operator()(const command::Scan&) {
            return zarvo::fail(zarvo::Error::invalid("scan has no work on a connected link"));
        }
        zarvo::Result<Prepared> operator()(const command::Shell&) {
            return zarvo::fail(zarvo::Error::invalid("shell has no work on a connected link"));
        }
        zarvo::Result<Prepared> operator()(const command::Telemetry& c) {
            return prepare_telemetry(cli, c, cancel);
        }
        zarvo::Result<Prepared> operator()(const command::Speed& c) {
            return prepare_speed(cli, c, cancel);
        }
        zarvo::Result<Prepared> operator()(const command::Move& c) {
            return prepare_move(cli, c, cancel);
        }
        zarvo::Result<Prepared> operator()(const command::Play& c) {
            return prepare_play(cli, c, cancel);
        }
        zarvo::Result<Prepared> operator()(const command::Record&) {
            return zarvo::fail(zarvo::Error::invalid("record has no work on a connected link"));
        }
    };
    return std::visit(Dispatch{cli, cancel}, command);
}

asio::awaitable<zarvo::Result<void>> run(const Cli& cli, const zarvo::Cancel& cancel, Runtime& rt) {
    if (const auto* scan = std::get_if<command::Scan>(&cli.command))
        co_return co_await scan_command(cli, *scan, cancel, rt);
    // Scan and record must be caught before prepare, which rejects both; shell has no such branch
    // and so ends with prepare's invalid error.
    if (const auto* record = std::get_if<command::Record>(&cli.command))
        co_return co_await record_command(cli, *record, cancel, rt);
    auto prepared = prepare(cli, cli.command, cancel);
    if (!prepared) co_return zarvo::fail(prepared.error());
    // An empty Prepared ends with success without connecting.
    if (!*prepared) co_return zarvo::Result<void>{};
    // The prepared work is moved into connect_and_run, so it is not used here afterwards.
    co_return co_await connect_and_run(cli, cancel, rt, std::move(**prepared));
}

}  // namespace vizizaru
