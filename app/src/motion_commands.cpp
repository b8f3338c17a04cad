#include "connect.hpp"
#include "run.hpp"

namespace vizizaru {
namespace {

template <class C>
zarvo::Result<void> check_some_axis(const C& cmd) {
    if (!cmd.pan && !cmd.tilt && !cmd.roll)
        return zarvo::fail(zarvo::Error::invalid("give at least one of --pan, --tilt and --roll"));
    return {};
}

}  // namespace

asio::awaitable<zarvo::Result<void>> speed_command(const Cli& cli, const command::Speed& cmd,
                                                   const zarvo::Cancel& cancel, Runtime& rt) {
    if (auto ok = check_some_axis(cmd); !ok) co_return ok;
    auto duration = seconds_arg("seconds", cmd.seconds);
    if (!duration) co_return zarvo::fail(duration.error());
    co_return co_await connect_and_run(cli, cancel, rt, [](zarvo::Zarvo&) -> asio::awaitable<zarvo::Result<void>> {
        co_return zarvo::fail(not_available_yet("speed"));
    });
}

asio::awaitable<zarvo::Result<void>> move_command(const Cli& cli, const command::Move& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt) {
    if (auto ok = check_some_axis(cmd); !ok) co_return ok;
    co_return co_await connect_and_run(cli, cancel, rt, [](zarvo::Zarvo&) -> asio::awaitable<zarvo::Result<void>> {
        co_return zarvo::fail(not_available_yet("move"));
    });
}

}  // namespace vizizaru
