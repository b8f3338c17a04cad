#pragma once
// What every command flow runs with besides the command line and the user's Cancel.

#include <asio/any_io_executor.hpp>

namespace vizizaru {

struct Runtime {
    // The worker threads: the Ctrl-C watcher and each connection's background tasks run here,
    // while the command's own task runs on the main thread.
    asio::any_io_executor background;
};

}  // namespace vizizaru
