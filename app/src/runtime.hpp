#pragma once
// What every command flow runs with besides the command line and the user's Cancel.

#include <boost/asio/any_io_executor.hpp>

#include "ble/asio.hpp"

namespace vizizaru {

class Endings;

struct Runtime {
    // The worker threads: the Ctrl-C watcher and each connection's background tasks run here,
    // while the command's own task runs on the main thread.
    asio::any_io_executor background;
    // How the run is ended from outside: its Cancel, and the diversion of Ctrl-C for a
    // session that ends only its running command.
    Endings* endings = nullptr;
};

}  // namespace vizizaru
