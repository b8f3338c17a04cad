#include "run.hpp"

namespace vizizaru {

asio::awaitable<zarvo::Result<void>> scan_command(const Cli&, const command::Scan& cmd,
                                                  const zarvo::Cancel&, Runtime&) {
    auto duration = seconds_arg("seconds", cmd.seconds);
    if (!duration) co_return zarvo::fail(duration.error());
    co_return zarvo::fail(not_available_yet("scan"));
}

}  // namespace vizizaru
