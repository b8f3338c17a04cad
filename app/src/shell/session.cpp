// The session: connects once, then takes the lines of standard input in turn, each on that
// connection, with the one-shot commands' own checks, work and reports.

#include "shell/session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "backend.hpp"
#include "commands/dispatch.hpp"
#include "commands/registry.hpp"
#include "commands/session_help.hpp"
#include "connect.hpp"
#include "endings.hpp"
#include "output.hpp"
#include "reports.hpp"
#include "run.hpp"
#include "shell/editline.hpp"
#include "shell/line_editor.hpp"
#include "shell/line_queue.hpp"
#include "shell/reader.hpp"
#include "shell/words.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru {
namespace {

using namespace asio::experimental::awaitable_operators;
using shell::Input;
using shell::Line;

// Lines read ahead of the running command; reading pauses beyond this.
constexpr std::size_t kQueueCapacity = 64;

// How one line ended.
struct Outcome {
    bool ok = true;
    bool quit = false;
    std::string error;  // the message for the done line
};

std::string first_token(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_first_of(" \t", start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

// A command whose line the command line's parser reads (its checks, its help).
bool is_gimbal_command(std::string_view word) {
    const auto* command = commands::find(word);
    return command && command->in_session() && command->build;
}

// Fires `to` when `from` fires, until `until` does. Its own copies: it may outlive the line.
asio::awaitable<void> forward_cancel(zarvo::Cancel from, zarvo::Cancel to, zarvo::Cancel until) {
    auto first = co_await (from.cancelled() || until.cancelled());
    if (first.index() == 0) to.cancel();
}

class Session {
  public:
    Session(const Cli& cli, const command::Shell& cmd, const zarvo::Cancel& run_cancel, Runtime& rt,
            ScanSetup setup, bool terminal)
        : cli_(cli),
          keep_going_(cmd.keep_going),
          run_cancel_(run_cancel),
          rt_(rt),
          setup_(std::move(setup)),
          terminal_(terminal),
          queue_(kQueueCapacity) {}

    asio::awaitable<int> run() {
        auto first = co_await connect(run_cancel_);
        if (!first) {
            if (first.error().is(zarvo::Error::Kind::Cancelled)) co_return 130;
            output::report_error(first.error(), cli_.json);
            co_return 1;
        }
        auto executor = co_await asio::this_coro::executor;
        queue_.on_status([this, executor](std::uint64_t number) {
            asio::post(executor, [this, number] { report_status(number); });
        });

        bool failed = false;
        {
            std::unique_ptr<shell::Source> source;
            auto editor = terminal_ ? shell::terminal_source() : nullptr;
            if (editor) {
                editor_ = editor.get();
                source = std::move(editor);
            } else {
                if (terminal_)
                    output::err("vizizaru: no line editing (" + shell::editline().error() +
                                "): lines are read as typed");
                source = shell::plain_source(STDIN_FILENO);
            }
            shell::Reader reader(queue_, std::move(source));
            if (editor_ && rt_.endings) rt_.endings->divert_interrupts([this] { interrupt(); });
            for (;;) {
                auto input = co_await queue_.next(run_cancel_);
                if (!input || input->kind == Input::Kind::end) break;
                if (input->kind == Input::Kind::stop) {
                    report_stop(*input);
                    queue_.finished();
                    continue;
                }
                const Outcome outcome = co_await run_line(*input);
                if (outcome.quit) break;
                if (!outcome.ok) {
                    failed = true;
                    if (!terminal_ && !keep_going_ && !run_cancel_.is_cancelled()) {
                        if (!cli_.json)
                            output::err(fmt::format(
                                "vizizaru: the session ends at line {} (--keep-going goes on "
                                "after a failed command)",
                                input->line.number));
                        break;
                    }
                }
                if (run_cancel_.is_cancelled()) break;
            }
            // Before the line editor goes with the reader: a Ctrl-C from here ends the run.
            if (rt_.endings) rt_.endings->divert_interrupts({});
            editor_ = nullptr;
        }
        // The reader is gone; a status it handed over just before still runs ahead of this.
        co_await asio::post(executor, asio::use_awaitable);
        if (gimbal_) co_await gimbal_->disconnect();
        if (run_cancel_.is_cancelled()) co_return 130;
        co_return failed ? 1 : 0;
    }

  private:
    // Ctrl-C on a terminal, on a worker thread: it ends the running command in order, or drops
    // the line at the prompt; a second one while a command winds down ends the process.
    void interrupt() {
        switch (queue_.interrupt()) {
            case shell::LineQueue::Interrupted::nothing_runs:
                editor_->interrupt_prompt();
                break;
            case shell::LineQueue::Interrupted::command:
                output::err("");  // the end report under the terminal's "^C", not beside it
                break;
            case shell::LineQueue::Interrupted::again:
                // As a second signal ends any run: at once, with the simulator's report written.
                std::quick_exit(130);
        }
    }

    asio::awaitable<zarvo::Result<void>> connect(const zarvo::Cancel& cancel) {
        if (gimbal_) {
            co_await gimbal_->disconnect();
            gimbal_.reset();
        }
        auto connected = co_await connect_announced(cli_, setup_, cancel, rt_,
                                                    output::standard_streams(), cli_.json);
        if (!connected) co_return zarvo::fail(connected.error());
        device_ = connected->device();
        gimbal_.emplace(std::move(*connected));
        co_return zarvo::Result<void>{};
    }

    // A command that needs the gimbal finds it connected, or connects again first.
    // A new connection can be stopped like the command it is for.
    asio::awaitable<zarvo::Result<void>> ensure_connected(const Input& input) {
        if (gimbal_ && gimbal_->is_connected()) co_return zarvo::Result<void>{};
        co_return co_await connect(input.cancel);
    }

    // The line's own Cancel also fires with the run's (SIGTERM, a first Ctrl-C off a terminal),
    // so a command always winds down through it.
    asio::awaitable<Outcome> run_line(const Input& input) {
        zarvo::Cancel finished;
        asio::co_spawn(co_await asio::this_coro::executor,
                       forward_cancel(run_cancel_, input.cancel, finished), asio::detached);
        running_ = input.line;
        Outcome outcome = co_await execute(input);
        running_.reset();
        finished.cancel();
        queue_.finished();
        report_done(input.line, command_name(input.line), outcome);
        co_return outcome;
    }

    static std::string command_name(const Line& line) {
        auto words = shell::split_words(line.text);
        if (words && !words->empty()) return words->front();
        return first_token(line.text);
    }

    Outcome usage(std::string message) {
        if (!cli_.json)
            output::err(fmt::format("error: {}\n\nFor more information, try 'help'.", message));
        return Outcome{false, false, std::move(message)};
    }

    Outcome failure(const zarvo::Error& error) {
        if (!cli_.json) output::err("vizizaru: " + error.display());
        return Outcome{false, false, error.display()};
    }

    // A command ended by `stop`, Ctrl-C or the run's ending did what it was told.
    Outcome ended(const zarvo::Result<void>& outcome, const Input& input) {
        if (outcome) return Outcome{};
        if (outcome.error().is(zarvo::Error::Kind::Cancelled) && input.cancel.is_cancelled())
            return Outcome{};
        return failure(outcome.error());
    }

    asio::awaitable<Outcome> execute(const Input& input) {
        const Line& line = input.line;
        if (line.too_long)
            co_return usage(fmt::format("the line is longer than {} bytes", shell::kLongestLine));
        auto split = shell::split_words(line.text);
        if (!split) co_return usage(split.error());
        const std::vector<std::string>& words = *split;
        const std::string& name = words.front();
        const std::vector<std::string> rest(words.begin() + 1, words.end());

        for (const auto& word : words) {
            if (word == "--") break;
            if (commands::is_global_option(word))
                co_return usage(fmt::format(
                    "{} is a global option: give it to the shell itself (vizizaru {} shell)",
                    word.substr(0, word.find('=')), word));
        }

        if (name == "quit" || name == "exit") {
            if (!rest.empty()) co_return usage(fmt::format("{} takes no arguments", name));
            co_return Outcome{true, true, {}};
        }
        if (name == "help") co_return help(rest);
        if (name == "stop" || name == "status" || name == "attitude" || name == "hold") {
            if (!rest.empty()) co_return usage(fmt::format("{} takes no arguments", name));
        }
        if (name == "stop") co_return Outcome{};  // nothing is running between two lines
        if (name == "status") {
            running_.reset();  // it reports what else runs: nothing, in its turn
            report_status(std::nullopt);
            co_return Outcome{};
        }
        if (name == "attitude") co_return co_await attitude(input);
        if (name == "hold") co_return co_await hold(input);
        if (name == "wait") co_return co_await wait(rest, input);
        if (name == "scan")
            co_return usage(
                "scan is not available in the shell: the shell holds the connection; "
                "run `vizizaru scan` outside it");
        if (name == "shell") co_return usage("this is the shell already");
        if (!is_gimbal_command(name))
            co_return usage(fmt::format("unknown command '{}'; `help` lists the commands", name));
        co_return co_await gimbal_command(words, input);
    }

    // The one-shot command's own parser, checks and work, on the session's connection.
    asio::awaitable<Outcome> gimbal_command(const std::vector<std::string>& words,
                                            const Input& input) {
        std::vector<std::string> args{"vizizaru"};
        args.insert(args.end(), words.begin(), words.end());
        std::ostringstream out, err;
        auto parsed = parse_command_line(args, out, err);
        if (!out.str().empty()) write_help(without_last_newline(out.str()));
        if (!parsed.cli) {
            if (parsed.exit_status == 0) co_return Outcome{};
            // "error: MESSAGE\n\nUsage: …": the message alone for the done line.
            std::string text = err.str();
            std::string message = text.substr(0, text.find('\n'));
            if (message.starts_with("error: ")) message.erase(0, 7);
            if (!cli_.json) output::err(without_last_newline(text));
            co_return Outcome{false, false, message};
        }
        Cli line_cli = cli_;
        line_cli.command = std::move(parsed.cli->command);
        auto prepared =
            commands::prepare(line_cli, line_cli.command, input.cancel, output::standard_streams());
        if (!prepared) co_return failure(prepared.error());
        if (!*prepared) co_return Outcome{};
        if (auto ready = co_await ensure_connected(input); !ready) co_return ended(ready, input);
        co_return ended(co_await (**prepared)(*gimbal_), input);
    }

    asio::awaitable<Outcome> wait(const std::vector<std::string>& rest, const Input& input) {
        if (rest.size() != 1) co_return usage("wait takes one number of seconds: wait SECONDS");
        auto seconds = parse_number(rest[0]);
        if (!seconds)
            co_return usage(fmt::format("invalid value '{}': expected a number", rest[0]));
        auto duration = seconds_arg("seconds", *seconds);
        if (!duration) co_return usage("wait takes a positive number of seconds");
        if (auto ready = co_await ensure_connected(input); !ready) co_return ended(ready, input);
        co_return ended(co_await gimbal_->sleep(*duration, input.cancel), input);
    }

    asio::awaitable<Outcome> attitude(const Input& input) {
        if (auto ready = co_await ensure_connected(input); !ready) co_return ended(ready, input);
        const auto reading = gimbal_->attitude();
        if (cli_.json) {
            output::json_line(
                nlohmann::json{{"attitude", reading ? attitude_json(reading->attitude) : nullptr}});
        } else if (!reading) {
            output::out("no attitude has come from the gimbal yet");
        } else {
            const zarvo::Attitude& a = reading->attitude;
            output::out(fmt::format("pan {}  tilt {}  roll {}", zarvo::fmt_num(a.pan),
                                    zarvo::fmt_num(a.tilt), zarvo::fmt_num(a.roll)));
        }
        co_return Outcome{};
    }

    asio::awaitable<Outcome> hold(const Input& input) {
        if (auto ready = co_await ensure_connected(input); !ready) co_return ended(ready, input);
        if (!co_await gimbal_->hold_here()) {
            if (!gimbal_->is_connected()) co_return failure(zarvo::Error::disconnected());
            co_return failure(zarvo::Error::invalid(
                "cannot hold: no recent attitude from the gimbal to hold at"));
        }
        report_end(*gimbal_, cli_.json, "held");
        co_return Outcome{};
    }

    // With --json the text is one object, so that every line of output stays JSON.
    void write_help(const std::string& text) {
        if (cli_.json)
            output::json_line(nlohmann::json{{"help", text}});
        else
            output::out(text);
    }

    Outcome help(const std::vector<std::string>& rest) {
        if (rest.empty()) {
            write_help(commands::session_help());
            return Outcome{};
        }
        if (rest.size() > 1) return usage("help takes at most one command");
        if (is_gimbal_command(rest[0])) {
            std::ostringstream out, err;
            (void)parse_command_line({"vizizaru", rest[0], "--help"}, out, err);
            write_help(without_last_newline(out.str()));
            return Outcome{};
        }
        // The session's own commands are described by their entry of the list.
        if (const auto* own = commands::find(rest[0]); own && own->in_session()) {
            write_help(commands::session_help(*own));
            return Outcome{};
        }
        return usage(fmt::format("unknown command '{}'; `help` lists the commands", rest[0]));
    }

    // `status` answers at once, also while a command runs: it runs on the session's executor
    // between two steps of that command. `number` is nothing for a status taken in turn (its
    // done line follows from the loop).
    void report_status(std::optional<std::uint64_t> number) {
        const bool connected = gimbal_ && gimbal_->is_connected();
        const std::uint64_t frames = gimbal_ ? gimbal_->received() : 0;
        std::string running = running_ ? command_name(*running_) : std::string{};
        if (cli_.json) {
            nlohmann::json run = nullptr;
            if (running_) run = nlohmann::json{{"command", running}, {"line", running_->number}};
            output::json_line(nlohmann::json{{"connected", connected},
                                             {"device", device_.label()},
                                             {"frames", frames},
                                             {"id", device_.id},
                                             {"running", run}});
        } else {
            output::out(fmt::format("device: {} ({})", device_.label(), device_.id));
            output::out(fmt::format("connected: {}", connected ? "yes" : "no"));
            output::out(fmt::format("frames received: {}", frames));
            output::out(running_ ? fmt::format("running: {} (line {})", running, running_->number)
                                 : std::string("running: nothing"));
        }
        if (number) report_done(Line{*number, "status"}, "status", Outcome{});
    }

    void report_stop(const Input& input) {
        const std::string why = input.interrupted
                                    ? std::string("not run: interrupted (Ctrl-C)")
                                    : fmt::format("not run: stop on line {}", input.line.number);
        if (cli_.json) {
            for (const auto& dropped : input.dropped)
                report_done(dropped, command_name(dropped), Outcome{false, false, why});
        } else if (!input.dropped.empty()) {
            output::err(fmt::format("{}: {} waiting line{} dropped",
                                    input.interrupted ? "Ctrl-C" : "stop", input.dropped.size(),
                                    input.dropped.size() == 1 ? "" : "s"));
        }
        if (!input.interrupted) report_done(input.line, "stop", Outcome{});
    }

    void report_done(const Line& line, const std::string& name, const Outcome& outcome) {
        if (!cli_.json) return;
        nlohmann::json done{{"done", name}, {"line", line.number}, {"ok", outcome.ok}};
        if (!outcome.ok) done["error"] = outcome.error;
        output::json_line(done);
    }

    static std::string without_last_newline(std::string text) {
        if (text.ends_with('\n')) text.pop_back();
        return text;
    }

    const Cli& cli_;
    const bool keep_going_;
    const zarvo::Cancel& run_cancel_;
    Runtime& rt_;
    const ScanSetup setup_;
    const bool terminal_;
    shell::LineQueue queue_;
    std::optional<zarvo::Zarvo> gimbal_;
    zarvo::Found device_;
    std::optional<Line> running_;
    shell::TerminalSource* editor_ = nullptr;  // on a terminal, while the reader runs
};

}  // namespace

asio::awaitable<int> shell_command(const Cli& cli, const command::Shell& cmd,
                                   const zarvo::Cancel& cancel, Runtime& rt) {
    auto setup = scan_setup(cli, rt);
    if (!setup) {
        output::report_error(setup.error(), cli.json);
        co_return 1;
    }
    const bool terminal = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
    Session session(cli, cmd, cancel, rt, std::move(*setup), terminal);
    co_return co_await session.run();
}

}  // namespace vizizaru
