#include "connect.hpp"
#include "run.hpp"

namespace vizizaru {

asio::awaitable<zarvo::Result<void>> play_command(const Cli&, const command::Play&, const zarvo::Cancel&,
                                                  Runtime&) {
    co_return zarvo::fail(not_available_yet("play"));
}

}  // namespace vizizaru
