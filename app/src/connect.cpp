#include "connect.hpp"

#include "run.hpp"

namespace vizizaru {

asio::awaitable<zarvo::Result<void>> connect_and_run(const Cli& cli, const zarvo::Cancel&, Runtime&,
                                                     ConnectionWork) {
    auto timeout = seconds_arg("scan-timeout", cli.scan_timeout);
    if (!timeout) co_return zarvo::fail(timeout.error());
    co_return zarvo::fail(not_available_yet("connecting"));
}

}  // namespace vizizaru
