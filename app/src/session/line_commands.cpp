// The commands of a session line: the one-shot commands that work on the gimbal, with their own
// parser, checks, work and reports on the session's connection, and the session's own.

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "commands/registry.hpp"
#include "reports.hpp"
#include "session/engine.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru::session {

// A command ended by `stop`, Ctrl-C or the run's ending did what it was told.
LineResult Engine::ended(const zarvo::Result<void>& outcome, const Input& input,
                         output::ReplySink& replies) {
    // Success needs no reply. A Cancelled error counts as success only when this line's own Cancel
    // fired (from stop, Ctrl-C or the source closing). A cancellation that did not come through
    // the line's Cancel is still reported as a failure.
    if (outcome) return LineResult{};
    if (outcome.error().is(zarvo::Error::Kind::Cancelled) && input.cancel.is_cancelled())
        return LineResult{};
    return failure(replies, cli_.json, outcome.error());
}

// The checks run in order: an over-long line, a line that failed to split, any global option,
// quit/exit, the front end's own commands, the session's built-ins, and last the registered gimbal
// commands. The first check that matches writes the replies and gives the line's result.
asio::awaitable<LineResult> Engine::execute(const Input& input, output::ReplySink& replies) {
    const bool json = cli_.json;
    const Line& line = input.line;
    if (line.too_long)
        co_return usage_error(replies, json,
                              fmt::format("the line is longer than {} bytes", kLongestLine));
    if (!line.words) co_return usage_error(replies, json, line.words.error());
    const std::vector<std::string>& words = *line.words;
    if (words.empty()) co_return LineResult{};  // nothing to run (feed() keeps such lines out)
    const std::string& name = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());

    // Words after `--` are arguments and not options, so the scan stops there. The message shows
    // the option without its value: for example, `--x=3` is named `--x`.
    for (const auto& word : words) {
        if (word == "--") break;
        if (commands::is_global_option(word))
            co_return usage_error(
                replies, json,
                fmt::format(
                    "{} is a global option: give it to the shell itself (vizizaru {} shell)",
                    word.substr(0, word.find('=')), word));
    }

    if (name == "quit" || name == "exit") {
        if (!rest.empty())
            co_return usage_error(replies, json, fmt::format("{} takes no arguments", name));
        // Only quit and exit return this result, with its second flag set.
        co_return LineResult{true, true, {}};
    }
    // The front end's commands come after quit/exit but before every built-in, so a front end can
    // take names such as `help`, but not quit or exit.
    if (own_) {
        if (auto result = own_(words, replies)) co_return std::move(*result);
    }
    if (name == "stop" || name == "status" || name == "attitude" || name == "hold") {
        if (!rest.empty())
            co_return usage_error(replies, json, fmt::format("{} takes no arguments", name));
    }
    // A `stop` only gets here when it is taken in its turn (entered at a prompt, or given with
    // extra words, which failed just above). By then nothing else runs, so it does nothing.
    if (name == "stop") co_return LineResult{};  // nothing is running between two lines
    if (name == "status") {
        running_.reset();  // it reports what else runs: nothing, in its turn
        report_status(line.source, std::nullopt);
        co_return LineResult{};
    }
    if (name == "attitude") co_return co_await attitude(input, replies);
    if (name == "hold") co_return co_await hold(input, replies);
    if (name == "wait") co_return co_await wait(rest, input, replies);
    if (name == "scan")
        co_return usage_error(replies, json,
                              "scan is not available in the shell: the shell holds the "
                              "connection; run `vizizaru scan` outside it");
    if (name == "shell") co_return usage_error(replies, json, "this is the shell already");
    // A name that the registry does not hold as a session gimbal command is refused here, before
    // any parsing.
    if (!is_gimbal_command(name))
        co_return usage_error(replies, json,
                              fmt::format("unknown command '{}'; `help` lists the commands", name));
    co_return co_await gimbal_command(words, input, replies);
}

// The one-shot command's own parser, checks and work, on the session's connection.
asio::awaitable<LineResult> Engine::gimbal_command(const std::vector<std::string>& words,
                                                   const Input& input, output::ReplySink& replies) {
    // The words get a program name in front so that the same parser a standalone run uses can read
    // them: words {X, Y} become {"vizizaru", X, Y}.
    std::vector<std::string> args{"vizizaru"};
    args.insert(args.end(), words.begin(), words.end());
    std::ostringstream out, err;
    auto parsed = parse_command_line(args, out, err);
    // Help text the parser prints to `out` is written even when parsing ends the line.
    if (!out.str().empty()) write_help(replies, cli_.json, without_last_newline(out.str()));
    if (!parsed.cli) {
        // Parsing that stopped with exit status 0 (as after printing help) is a success with
        // nothing to run.
        if (parsed.exit_status == 0) co_return LineResult{};
        // "error: MESSAGE\n\nUsage: …": the message alone for the done line.
        std::string text = err.str();
        // For example, err "error: bad value\n\nUsage: …" gives the message "bad value". Text mode
        // still writes the whole text to the error stream, while the done line gets only the
        // message.
        std::string message = text.substr(0, text.find('\n'));
        if (message.starts_with("error: ")) message.erase(0, 7);
        if (!cli_.json) replies.err(without_last_newline(text));
        co_return LineResult{false, false, message};
    }
    // A copy of the global options carrying this line's command, so a line never changes the
    // session's own options.
    Cli line_cli = cli_;
    line_cli.command = std::move(parsed.cli->command);
    // Reading ahead and preparing come before connecting, so their errors are reported without
    // touching the link.
    if (auto read = co_await commands::read_ahead(line_cli.command, input.cancel); !read)
        co_return failure(replies, cli_.json, read.error());
    auto prepared = commands::prepare(line_cli, line_cli.command, input.cancel, replies);
    if (!prepared) co_return failure(replies, cli_.json, prepared.error());
    // prepare() succeeded with no work to do, so the line succeeds without connecting.
    if (!*prepared) co_return LineResult{};
    if (auto ready = co_await ensure_connected(replies, input); !ready)
        co_return ended(ready, input, replies);
    // The prepared work runs on the session's own gimbal link. If the line's Cancel ends it,
    // ended() turns that into a success.
    co_return ended(co_await (**prepared)(*gimbal_), input, replies);
}

asio::awaitable<LineResult> Engine::wait(const std::vector<std::string>& rest, const Input& input,
                                         output::ReplySink& replies) {
    const bool json = cli_.json;
    if (rest.size() != 1)
        co_return usage_error(replies, json, "wait takes one number of seconds: wait SECONDS");
    auto seconds = parse_number(rest[0]);
    if (!seconds)
        co_return usage_error(replies, json,
                              fmt::format("invalid value '{}': expected a number", rest[0]));
    auto duration = seconds_arg("seconds", *seconds);
    if (!duration) co_return usage_error(replies, json, "wait takes a positive number of seconds");
    // Even a plain wait connects first, then sleeps on the gimbal link with the line's Cancel, so
    // stop or Ctrl-C cut it short as a success.
    if (auto ready = co_await ensure_connected(replies, input); !ready)
        co_return ended(ready, input, replies);
    co_return ended(co_await gimbal_->sleep(*duration, input.cancel), input, replies);
}

asio::awaitable<LineResult> Engine::attitude(const Input& input, output::ReplySink& replies) {
    if (auto ready = co_await ensure_connected(replies, input); !ready)
        co_return ended(ready, input, replies);
    // Taken without awaiting: this is the reading already held, and it is empty until one has
    // come.
    const auto reading = gimbal_->attitude();
    // In JSON mode a missing reading still gives one line, with a null attitude.
    if (cli_.json) {
        replies.json_line(
            nlohmann::json{{"attitude", reading ? attitude_json(reading->attitude) : nullptr}});
    } else if (!reading) {
        replies.out("no attitude has come from the gimbal yet");
    } else {
        const zarvo::Attitude& a = reading->attitude;
        replies.out(fmt::format("pan {}  tilt {}  roll {}", zarvo::fmt_num(a.pan),
                                zarvo::fmt_num(a.tilt), zarvo::fmt_num(a.roll)));
    }
    co_return LineResult{};
}

asio::awaitable<LineResult> Engine::hold(const Input& input, output::ReplySink& replies) {
    if (auto ready = co_await ensure_connected(replies, input); !ready)
        co_return ended(ready, input, replies);
    // A failed hold is told apart by the link's state: a lost connection is reported as
    // disconnected, otherwise the cause is the missing recent attitude.
    if (!co_await gimbal_->hold_here()) {
        if (!gimbal_->is_connected())
            co_return failure(replies, cli_.json, zarvo::Error::disconnected());
        co_return failure(
            replies, cli_.json,
            zarvo::Error::invalid("cannot hold: no recent attitude from the gimbal to hold at"));
    }
    report_end(replies, *gimbal_, cli_.json, "held");
    co_return LineResult{};
}

}  // namespace vizizaru::session
