#include "connect.hpp"
#include "program_output.hpp"
#include "run.hpp"
#include "zarvo/program.hpp"

namespace vizizaru {

// The program is loaded and checked before anything touches Bluetooth, so a bad file fails
// at once, with or without --check.
asio::awaitable<zarvo::Result<void>> play_command(const Cli& cli, const command::Play& cmd,
                                                  const zarvo::Cancel& cancel, Runtime& rt) {
    auto program = zarvo::Program::load(cmd.program);
    if (!program) co_return zarvo::fail(zarvo::Error::program(std::move(program).error()));
    if (cmd.check) {
        print_program(*program, cli.json);
        co_return zarvo::Result<void>{};
    }
    co_return co_await connect_and_run(cli, cancel, rt, [](zarvo::Zarvo&) -> asio::awaitable<zarvo::Result<void>> {
        co_return zarvo::fail(not_available_yet("play"));
    });
}

}  // namespace vizizaru
