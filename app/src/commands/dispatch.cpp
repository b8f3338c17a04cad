/*
 * Routes a parsed command to the flow that runs it. run_at_once finishes `play --check` of a
 * regular file on the caller's thread, with only closed output as a way to end early. run_one_shot
 * sends scan, record, shell and serve to flows of their own. Every other command is read ahead
 * when it is a play, then prepared, and it connects only when preparation leaves work for a link.
 * prepare is the single std::visit that pairs each link command with its preparer.
 */
#include "commands/dispatch.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "connect.hpp"
#include "endings.hpp"
#include "platform/console.hpp"
#include "record_command.hpp"
#include "serve/serve_command.hpp"
#include "shell/session.hpp"
#include "zarvo/program_file.hpp"

namespace vizizaru::commands {
namespace {

// Merges lambdas into one visitor: the using-declaration brings every base's call operator into
// overload resolution, so each alternative picks its typed lambda and the generic lambda takes the
// rest.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Only record is checked before the runtime; every other command passes.
std::optional<int> refusal(const Cli& cli) {
    return refuse_record(cli);
}

std::optional<int> run_at_once(const Cli& cli) {
    const auto* play = std::get_if<command::Play>(&cli.command);
    if (!play || !play->check) return std::nullopt;
    struct stat file {};
    // Anything but a regular file that stat can read (a FIFO, a device, a missing path) is left to
    // the runtime, where Ctrl-C can break a blocking read and a failed read is reported.
    if (::stat(play->program.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
    Endings endings;  // only a closed or failed output can end this run
    // The callback holds `endings` by reference, so it is cleared before `endings` goes out of
    // scope.
    platform::console::on_closed_output([&endings](platform::console::Stream stream, int error) {
        endings.output_failed(stream, error);
    });
    RunEnd end;
    // Only a failure is kept; a successful check leaves the outcome at its default, and nothing
    // connects.
    if (auto prepared = prepare(cli, cli.command, endings.cancel(), output::standard_streams());
        !prepared)
        end.outcome = zarvo::fail(prepared.error());
    const int status = decide_exit_status(end, endings, cli.json);
    platform::console::on_closed_output({});
    return status;
}

asio::awaitable<zarvo::Result<void>> read_ahead(Command& command, const zarvo::Cancel& cancel) {
    auto* play = std::get_if<command::Play>(&command);
    // Reads at most once: a play whose program a front end already read, and any other command,
    // pass untouched.
    if (!play || play->read_ahead) co_return zarvo::Result<void>{};
    auto program = co_await zarvo::read_program(play->program, cancel);
    if (!program) co_return zarvo::fail(std::move(program).error());
    // Held through a pointer to const, so copies of the Command share one program.
    play->read_ahead = std::make_shared<const zarvo::Program>(std::move(*program));
    co_return zarvo::Result<void>{};
}

zarvo::Result<Prepared> prepare(const Cli& cli, const Command& command, const zarvo::Cancel& cancel,
                                output::ReplySink& replies) {
    return std::visit(
        Overloaded{
            [&](const command::Telemetry& c) { return prepare_telemetry(cli, c, cancel, replies); },
            [&](const command::Speed& c) { return prepare_speed(cli, c, cancel, replies); },
            [&](const command::Move& c) { return prepare_move(cli, c, cancel, replies); },
            [&](const command::Play& c) { return prepare_play(cli, c, cancel, replies); },
            [&](const command::Preset& c) { return prepare_preset(cli, c, cancel, replies); },
            // The commands with flows of their own around the connection (or none).
            [](const auto&) -> zarvo::Result<Prepared> {
                // Reached by scan, record, shell and serve, which run_one_shot handles before
                // calling prepare.
                return zarvo::fail(zarvo::Error::invalid("this command has no work on a link"));
            },
        },
        command);
}

// Each outcome is named before it goes into the RunEnd (the g++ 12 caveat, ble/one_shot.hpp).
asio::awaitable<RunEnd> run_one_shot(const Cli& cli, const zarvo::Cancel& cancel, Runtime& rt) {
    RunEnd end;
    if (const auto* scan = std::get_if<command::Scan>(&cli.command)) {
        end.outcome = co_await scan_command(cli, *scan, cancel, rt);
    } else if (const auto* record = std::get_if<command::Record>(&cli.command)) {
        end.outcome = co_await record_command(cli, *record, cancel, rt);
    } else if (const auto* shell = std::get_if<command::Shell>(&cli.command)) {
        // Shell and serve end with an exit status of their own, not an outcome.
        end.status = co_await shell_command(cli, *shell, cancel, rt);
    } else if (const auto* serve = std::get_if<command::Serve>(&cli.command)) {
        end.status = co_await serve_command(cli, *serve, cancel, rt);
    } else {
        // A copy, because read_ahead fills the play's program into the command and `cli` is const.
        Command command = cli.command;
        if (auto read = co_await read_ahead(command, cancel); !read) {
            end.outcome = zarvo::fail(std::move(read).error());
        } else if (auto prepared = prepare(cli, command, cancel, output::standard_streams());
                   !prepared) {
            end.outcome = zarvo::fail(prepared.error());
        } else if (*prepared) {
            end.outcome = co_await connect_and_run(cli, cancel, rt, std::move(**prepared));
        }
    }
    co_return end;
}

}  // namespace vizizaru::commands
