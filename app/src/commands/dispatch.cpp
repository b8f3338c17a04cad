#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include "connect.hpp"
#include "record_command.hpp"
#include "shell/session.hpp"

namespace vizizaru::commands {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

std::optional<int> refusal(const Cli& cli) {
    return refuse_record(cli);
}

zarvo::Result<Prepared> prepare(const Cli& cli, const Command& command,
                                const zarvo::Cancel& cancel) {
    return std::visit(
        Overloaded{
            [&](const command::Telemetry& c) { return prepare_telemetry(cli, c, cancel); },
            [&](const command::Speed& c) { return prepare_speed(cli, c, cancel); },
            [&](const command::Move& c) { return prepare_move(cli, c, cancel); },
            [&](const command::Play& c) { return prepare_play(cli, c, cancel); },
            // The commands with flows of their own around the connection (or none).
            [](const auto&) -> zarvo::Result<Prepared> {
                return zarvo::fail(zarvo::Error::invalid("this command has no work on a link"));
            },
        },
        command);
}

asio::awaitable<RunEnd> run_one_shot(const Cli& cli, const zarvo::Cancel& cancel, Runtime& rt) {
    if (const auto* scan = std::get_if<command::Scan>(&cli.command))
        co_return RunEnd{co_await scan_command(cli, *scan, cancel, rt), std::nullopt};
    if (const auto* record = std::get_if<command::Record>(&cli.command))
        co_return RunEnd{co_await record_command(cli, *record, cancel, rt), std::nullopt};
    if (const auto* shell = std::get_if<command::Shell>(&cli.command))
        co_return RunEnd{{}, co_await shell_command(cli, *shell, cancel, rt)};
    auto prepared = prepare(cli, cli.command, cancel);
    if (!prepared) co_return RunEnd{zarvo::fail(prepared.error()), std::nullopt};
    if (!*prepared) co_return RunEnd{};
    co_return RunEnd{co_await connect_and_run(cli, cancel, rt, std::move(**prepared)),
                     std::nullopt};
}

}  // namespace vizizaru::commands
