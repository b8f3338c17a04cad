#pragma once
// Reading a program file from a coroutine. A file that can keep its reader waiting (a FIFO until
// its writer comes, a terminal) must not stop the thread that runs the connection's reader and
// heartbeat, or a server's clients: its wait is one more wait on the caller's executor.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "zarvo/error.hpp"
#include "zarvo/program.hpp"

namespace zarvo {

class Cancel;

// Program::load for a run: a regular file is read at once; a FIFO or a terminal is waited on by
// the caller's executor, which runs its other work meanwhile, until the writer closes it or
// `stop` fires (Error::cancelled()). Other failures are Error::program with the messages of
// Program::load.
asio::awaitable<Result<Program>> read_program(std::filesystem::path path, const Cancel& stop);

}  // namespace zarvo
