// `vizizaru record PROGRAM`: a teach mode on a terminal. The keys point the gimbal, Enter adds a
// keyframe where it stands, and the program is saved for `play`. Here: the checks made before
// connecting, and the program the recording starts from.

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "ble/asio.hpp"
#include "connect.hpp"
#include "output.hpp"
#include "record/flow.hpp"
#include "record/model.hpp"
#include "record_command.hpp"
#include "run.hpp"
#include "terminal.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/program.hpp"

namespace vizizaru {
namespace {

constexpr double kLargestStep = 360;

zarvo::Result<void> check_settings(const command::Record& cmd) {
    zarvo::Keyframe probe{0, std::nullopt, std::nullopt, cmd.duration, cmd.hold};
    if (auto ok = zarvo::check_move_seconds(cmd.duration); !ok)
        return zarvo::fail(zarvo::Error::invalid("--duration: " + ok.error()));
    if (auto ok = probe.check(); !ok)
        return zarvo::fail(zarvo::Error::invalid("--hold: " + ok.error()));
    if (!std::isfinite(cmd.step) || !(cmd.step > 0) || cmd.step > kLargestStep)
        return zarvo::fail(zarvo::Error::invalid(
            fmt::format("--step is a number of degrees above 0 and at most {}, not {}",
                        zarvo::number_text(kLargestStep), zarvo::number_text(cmd.step))));
    return {};
}

// The program to add to: the file as it is, or a new program named after the file.
zarvo::Result<zarvo::Program> starting_program(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    std::optional<zarvo::Program> existing;
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
        auto loaded = zarvo::Program::load(path);
        if (!loaded) return zarvo::fail(zarvo::Error::program(std::move(loaded).error()));
        existing = std::move(*loaded);
    }
    // Refused now, not after the keyframes are taught: the save writes a new file beside it.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return zarvo::fail(zarvo::Error::invalid(fmt::format(
            "can't save {}: {}", path.string(), std::generic_category().message(errno))));
    if (existing) return std::move(*existing);
    zarvo::Program fresh;
    fresh.name = path.stem().string();
    return fresh;
}

}  // namespace

std::optional<int> refuse_record(const Cli& cli) {
    if (!std::holds_alternative<command::Record>(cli.command)) return std::nullopt;
    if (cli.json) {
        output::err("vizizaru: record draws its display on the terminal; --json doesn't apply");
        return 2;
    }
    if (!interactive_terminal()) {
        output::err(
            "vizizaru: record needs a terminal: standard input and standard output must be one");
        return 2;
    }
    return std::nullopt;
}

asio::awaitable<zarvo::Result<void>> record_command(const Cli& cli, const command::Record& cmd,
                                                    const zarvo::Cancel& cancel, Runtime& rt) {
    if (auto ok = check_settings(cmd); !ok) co_return ok;
    auto start = starting_program(cmd.program);
    if (!start) co_return zarvo::fail(start.error());
    record::RecordModel model({cmd.program, cmd.duration, cmd.hold, cmd.step}, std::move(*start));
    // Named, not a temporary of the co_await expression (the g++ 12 caveat, ble/one_shot.hpp).
    ConnectionWork work = [&model, cancel](zarvo::Zarvo& gimbal) {
        return record::record_on(gimbal, model, cancel);
    };
    co_return co_await connect_and_run(cli, cancel, rt, std::move(work));
}

}  // namespace vizizaru
