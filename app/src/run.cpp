#include "run.hpp"

#include <fmt/format.h>

namespace vizizaru {

asio::awaitable<zarvo::Result<void>> run(const Cli& cli, const zarvo::Cancel& cancel, Runtime& rt) {
    struct Dispatch {
        const Cli& cli;
        const zarvo::Cancel& cancel;
        Runtime& rt;
        asio::awaitable<zarvo::Result<void>> operator()(const command::Scan& c) {
            return scan_command(cli, c, cancel, rt);
        }
        asio::awaitable<zarvo::Result<void>> operator()(const command::Telemetry& c) {
            return telemetry_command(cli, c, cancel, rt);
        }
        asio::awaitable<zarvo::Result<void>> operator()(const command::Speed& c) {
            return speed_command(cli, c, cancel, rt);
        }
        asio::awaitable<zarvo::Result<void>> operator()(const command::Move& c) {
            return move_command(cli, c, cancel, rt);
        }
        asio::awaitable<zarvo::Result<void>> operator()(const command::Play& c) {
            return play_command(cli, c, cancel, rt);
        }
        asio::awaitable<zarvo::Result<void>> operator()(const command::Record& c) {
            return record_command(cli, c, cancel, rt);
        }
    };
    co_return co_await std::visit(Dispatch{cli, cancel, rt}, cli.command);
}

}  // namespace vizizaru
