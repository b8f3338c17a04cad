// `vizizaru play PROGRAM`: loads the program, lists or draws it for --check, otherwise runs it
// on the gimbal with progress lines, the --on-arrival command's runs and an end report.

#include <memory>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "arrival_command.hpp"
#include "atomic_write.hpp"
#include "ble/asio.hpp"
#include "connect.hpp"
#include "live_progress.hpp"
#include "output.hpp"
#include "program_output.hpp"
#include "program_plot.hpp"
#include "reports.hpp"
#include "run.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/player.hpp"
#include "zarvo/program.hpp"
#include "zarvo/seconds.hpp"

namespace vizizaru {
namespace {

nlohmann::json optional_number(std::optional<double> x) {
    return x ? output::json_number(*x) : nlohmann::json(nullptr);
}

// One progress event as the user reads it; the keyframe is looked up by its index.
void print_progress(output::ReplySink& replies, const zarvo::Program& program,
                    const zarvo::player::Progress& progress, bool json) {
    if (const auto* moving = std::get_if<zarvo::player::Moving>(&progress)) {
        const zarvo::Keyframe& k = program.keyframes.at(moving->index);
        if (json) {
            replies.json_line(nlohmann::json{{"ack", ack_name(moving->ack)},
                                             {"event", "moving"},
                                             {"keyframe", moving->index + 1},
                                             {"of", moving->total},
                                             {"pan", optional_number(k.pan)},
                                             {"roll", optional_number(k.roll)},
                                             {"seconds", output::json_number(moving->duration)},
                                             {"tilt", optional_number(k.tilt)}});
            return;
        }
        replies.out(fmt::format("keyframe {}/{}: {} over {} s", moving->index + 1, moving->total,
                                target_text(k.pan, k.tilt, k.roll),
                                zarvo::fmt_num(moving->duration)));
        report_ack(replies, moving->ack, false);
        return;
    }
    const auto& holding = std::get<zarvo::player::Holding>(progress);
    if (json) {
        replies.json_line(nlohmann::json{{"event", "holding"},
                                         {"keyframe", holding.index + 1},
                                         {"of", holding.total},
                                         {"seconds", output::json_number(holding.hold)}});
        return;
    }
    replies.out(fmt::format("keyframe {}/{}: hold {} s", holding.index + 1, holding.total,
                            zarvo::fmt_num(holding.hold)));
}

// The --on-arrival command and its time limit.
struct ArrivalCommand {
    std::string command;
    double limit_seconds = 60;
};

// What the command is told: the keyframe (from 1), their number and the latest attitude
// (empty when none has come).
Environment arrival_environment(const zarvo::Zarvo& gimbal, zarvo::player::Arrival arrival) {
    Environment env{{"VIZIZARU_KEYFRAME", std::to_string(arrival.index + 1)},
                    {"VIZIZARU_KEYFRAMES", std::to_string(arrival.total)}};
    const auto reading = gimbal.attitude();
    auto angle = [&](double zarvo::Attitude::*axis) {
        return reading ? zarvo::number_text(reading->attitude.*axis) : std::string{};
    };
    env.emplace_back("VIZIZARU_PAN", angle(&zarvo::Attitude::pan));
    env.emplace_back("VIZIZARU_TILT", angle(&zarvo::Attitude::tilt));
    env.emplace_back("VIZIZARU_ROLL", angle(&zarvo::Attitude::roll));
    return env;
}

std::string_view result_word(const CommandEnd& end) {
    switch (end.kind) {
        case CommandEnd::Kind::Completed:
            return end.succeeded() ? "ok" : "failed";
        case CommandEnd::Kind::TimedOut:
            return "timeout";
        case CommandEnd::Kind::Stopped:
            return "stopped";
        case CommandEnd::Kind::NotStarted:
            break;
    }
    return "not started";
}

std::string ending_text(const CommandEnd& end) {
    if (end.signal) return fmt::format("signal {}", *end.signal);
    return fmt::format("exit {}", end.exit_code.value_or(0));
}

// One run of the arrival command: a progress line (and a warning when it failed or was ended
// at its limit) or a JSON event.
void print_arrival(output::ReplySink& replies, zarvo::player::Arrival arrival,
                   const CommandEnd& end, double limit, bool json) {
    if (json) {
        auto optional_int = [](std::optional<int> x) {
            return x ? nlohmann::json(*x) : nlohmann::json(nullptr);
        };
        replies.json_line(nlohmann::json{
            {"error", end.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(end.error)},
            {"event", "arrival"},
            {"exit", optional_int(end.exit_code)},
            {"keyframe", arrival.index + 1},
            {"of", arrival.total},
            {"result", result_word(end)},
            {"seconds", output::json_number(end.seconds)},
            {"signal", optional_int(end.signal)}});
        return;
    }
    const std::string keyframe = fmt::format("keyframe {}/{}", arrival.index + 1, arrival.total);
    const std::string took = zarvo::fmt_num(end.seconds);
    switch (end.kind) {
        case CommandEnd::Kind::Completed:
            replies.out(
                fmt::format("{}: on arrival: {} after {} s", keyframe, ending_text(end), took));
            if (!end.succeeded())
                replies.err(fmt::format("warning: {}: the arrival command failed ({})", keyframe,
                                        ending_text(end)));
            return;
        case CommandEnd::Kind::TimedOut:
            replies.out(fmt::format("{}: on arrival: ended at the {} s limit ({}) after {} s",
                                    keyframe, zarvo::fmt_num(limit), ending_text(end), took));
            replies.err(fmt::format("warning: {}: the arrival command ran past {} s and was ended",
                                    keyframe, zarvo::fmt_num(limit)));
            return;
        case CommandEnd::Kind::Stopped:
            replies.out(fmt::format("{}: on arrival: ended by the stop ({}) after {} s", keyframe,
                                    ending_text(end), took));
            return;
        case CommandEnd::Kind::NotStarted:
            replies.out(fmt::format("{}: on arrival: not started", keyframe));
            replies.err(fmt::format("warning: {}: the arrival command could not start: {}",
                                    keyframe, end.error));
            return;
    }
}

std::string_view status_word(const zarvo::player::Outcome& outcome) {
    if (outcome.kind == zarvo::player::Outcome::Kind::Finished) return "finished";
    return outcome.held ? "stopped (held in place)" : "stopped";
}

// Ctrl-C is an orderly stop that ends with the end report and success; a failed request or a
// lost link ends with its error and no end report.
asio::awaitable<zarvo::Result<void>> play_and_report(
    zarvo::Zarvo& gimbal, std::shared_ptr<const zarvo::Program> loaded, zarvo::Cancel cancel,
    bool json, output::ReplySink& replies, bool live,
    std::optional<ArrivalCommand> arrival_command) {
    const zarvo::Program& program = *loaded;
    LiveProgress display(co_await asio::this_coro::executor, program.total_seconds(), live);
    zarvo::player::OnArrival on_arrival;
    if (arrival_command) {
        on_arrival = [&](zarvo::player::Arrival arrival) -> asio::awaitable<void> {
            // The command may write to the terminal: the status line keeps out of its way.
            display.pause();
            const auto end = co_await run_shell_command(
                arrival_command->command, arrival_environment(gimbal, arrival),
                zarvo::from_seconds(arrival_command->limit_seconds), cancel);
            display.lines([&] {
                print_arrival(replies, arrival, end, arrival_command->limit_seconds, json);
            });
        };
    }
    auto outcome = co_await zarvo::player::play(
        gimbal, program, cancel,
        [&](const zarvo::player::Progress& progress) {
            display.around(progress, [&] { print_progress(replies, program, progress, json); });
        },
        on_arrival);
    display.finish();
    if (!outcome) co_return zarvo::fail(outcome.error());
    report_end(replies, gimbal, json, status_word(*outcome));
    co_return zarvo::Result<void>{};
}

}  // namespace

// The program is loaded and checked before anything touches Bluetooth, so a bad file fails
// at once, with or without --check.
zarvo::Result<Prepared> prepare_play(const Cli& cli, const command::Play& cmd,
                                     const zarvo::Cancel& cancel, output::ReplySink& replies) {
    // Read ahead by the runtime's front ends; read here only by `play --check` of a regular
    // file, which runs without the runtime (commands::run_at_once) and cannot block.
    std::shared_ptr<const zarvo::Program> loaded = cmd.read_ahead;
    if (!loaded) {
        auto read = zarvo::Program::load(cmd.program);
        if (!read) return zarvo::fail(zarvo::Error::program(std::move(read).error()));
        loaded = std::make_shared<const zarvo::Program>(std::move(*read));
    }
    const zarvo::Program& program = *loaded;
    if (cmd.check) {
        if (!cmd.plot) {
            print_program(replies, program, cli.json);
            return Prepared{};
        }
        const std::string picture = plot::svg(program);
        if (*cmd.plot == "-") {
            // The picture is the whole of standard output: no listing around it.
            replies.out(std::string_view(picture).substr(0, picture.size() - 1));
            return Prepared{};
        }
        if (cmd.plot->empty())
            return zarvo::fail(
                zarvo::Error::invalid("--plot needs a file name (- for standard output)"));
        if (auto written = write_atomically(*cmd.plot, picture); !written)
            return zarvo::fail(written.error());
        print_program(replies, program, cli.json);
        return Prepared{};
    }
    std::optional<ArrivalCommand> arrival_command;
    if (cmd.on_arrival) {
        // Checked like the other time limits, and before connecting.
        if (auto limit = seconds_arg("arrival-timeout", cmd.arrival_timeout); !limit)
            return zarvo::fail(limit.error());
        arrival_command = ArrivalCommand{*cmd.on_arrival, std::min(cmd.arrival_timeout, 1e9)};
    }
    const bool live = LiveProgress::wanted(cli.json, cli.verbose, replies);
    return ConnectionWork{
        [loaded, cancel, json = cli.json, &replies, live, arrival_command](zarvo::Zarvo& gimbal) {
            return play_and_report(gimbal, loaded, cancel, json, replies, live, arrival_command);
        }};
}

}  // namespace vizizaru
