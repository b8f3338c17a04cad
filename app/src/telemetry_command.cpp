#include "connect.hpp"
#include "run.hpp"

namespace vizizaru {

asio::awaitable<zarvo::Result<void>> telemetry_command(const Cli& cli, const command::Telemetry& cmd,
                                                       const zarvo::Cancel& cancel, Runtime& rt) {
    if (cmd.seconds) {
        auto duration = seconds_arg("seconds", *cmd.seconds);
        if (!duration) co_return zarvo::fail(duration.error());
    }
    co_return co_await connect_and_run(cli, cancel, rt, [](zarvo::Zarvo&) -> asio::awaitable<zarvo::Result<void>> {
        co_return zarvo::fail(not_available_yet("telemetry"));
    });
}

}  // namespace vizizaru
