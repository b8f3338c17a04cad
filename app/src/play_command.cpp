// `vizizaru play PROGRAM`: loads the program, lists it for --check, otherwise runs it on the
// gimbal with progress lines and an end report.

#include <memory>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "connect.hpp"
#include "live_progress.hpp"
#include "output.hpp"
#include "program_output.hpp"
#include "reports.hpp"
#include "run.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/player.hpp"
#include "zarvo/program.hpp"

namespace vizizaru {
namespace {

nlohmann::json optional_number(std::optional<double> x) {
    return x ? output::json_number(*x) : nlohmann::json(nullptr);
}

// One progress event as the user reads it; the keyframe is looked up by its index.
void print_progress(const zarvo::Program& program, const zarvo::player::Progress& progress,
                    bool json) {
    if (const auto* moving = std::get_if<zarvo::player::Moving>(&progress)) {
        const zarvo::Keyframe& k = program.keyframes.at(moving->index);
        if (json) {
            output::json_line(nlohmann::json{{"ack", ack_name(moving->ack)},
                                             {"event", "moving"},
                                             {"keyframe", moving->index + 1},
                                             {"of", moving->total},
                                             {"pan", optional_number(k.pan)},
                                             {"roll", optional_number(k.roll)},
                                             {"seconds", output::json_number(moving->duration)},
                                             {"tilt", optional_number(k.tilt)}});
            return;
        }
        output::out(fmt::format("keyframe {}/{}: {} over {} s", moving->index + 1, moving->total,
                                target_text(k.pan, k.tilt, k.roll),
                                zarvo::fmt_num(moving->duration)));
        report_ack(moving->ack, false);
        return;
    }
    const auto& holding = std::get<zarvo::player::Holding>(progress);
    if (json) {
        output::json_line(nlohmann::json{{"event", "holding"},
                                         {"keyframe", holding.index + 1},
                                         {"of", holding.total},
                                         {"seconds", output::json_number(holding.hold)}});
        return;
    }
    output::out(fmt::format("keyframe {}/{}: hold {} s", holding.index + 1, holding.total,
                            zarvo::fmt_num(holding.hold)));
}

std::string_view status_word(const zarvo::player::Outcome& outcome) {
    if (outcome.kind == zarvo::player::Outcome::Kind::Finished) return "finished";
    return outcome.held ? "stopped (held in place)" : "stopped";
}

// Ctrl-C is an orderly stop that ends with the end report and success; a failed request or a
// lost link ends with its error and no end report.
asio::awaitable<zarvo::Result<void>> play_and_report(zarvo::Zarvo& gimbal,
                                                     std::shared_ptr<const zarvo::Program> loaded,
                                                     zarvo::Cancel cancel, bool json, bool live) {
    const zarvo::Program& program = *loaded;
    LiveProgress display(co_await asio::this_coro::executor, program.total_seconds(), live);
    auto outcome = co_await zarvo::player::play(
        gimbal, program, cancel, [&](const zarvo::player::Progress& progress) {
            display.around(progress, [&] { print_progress(program, progress, json); });
        });
    display.finish();
    if (!outcome) co_return zarvo::fail(outcome.error());
    report_end(gimbal, json, status_word(*outcome));
    co_return zarvo::Result<void>{};
}

}  // namespace

// The program is loaded and checked before anything touches Bluetooth, so a bad file fails
// at once, with or without --check.
zarvo::Result<Prepared> prepare_play(const Cli& cli, const command::Play& cmd,
                                     const zarvo::Cancel& cancel) {
    auto program = zarvo::Program::load(cmd.program, cancel);
    if (!program) return zarvo::fail(std::move(program).error());
    if (cmd.check) {
        print_program(*program, cli.json);
        return Prepared{};
    }
    const bool live = LiveProgress::wanted(cli.json, cli.verbose);
    auto loaded = std::make_shared<const zarvo::Program>(std::move(*program));
    return ConnectionWork{[loaded, cancel, json = cli.json, live](zarvo::Zarvo& gimbal) {
        return play_and_report(gimbal, loaded, cancel, json, live);
    }};
}

}  // namespace vizizaru
