// The shell: the session's front end on standard input, a terminal (with the line editor) or a
// pipe. The session engine connects once and runs the lines read on that connection.

#include "shell/session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "ble/asio.hpp"
#include "connect.hpp"
#include "endings.hpp"
#include "exit_status.hpp"
#include "output.hpp"
#include "session/engine.hpp"
#include "session/help.hpp"
#include "shell/editline.hpp"
#include "shell/line_editor.hpp"
#include "shell/reader.hpp"

namespace vizizaru {
namespace {

using session::is_gimbal_command;
using session::LineResult;
using session::without_last_newline;

// Reads the lines, hands them to the engine, and ends the session as the shell does: at the end
// of input, `quit`, the run's ending, or off a terminal the first failed line (unless
// --keep-going).
class ShellFrontEnd {
  public:
    ShellFrontEnd(const Cli& cli, const command::Shell& cmd, const zarvo::Cancel& run_cancel,
                  Runtime& rt, ScanSetup setup, bool terminal)
        : cli_(cli),
          keep_going_(cmd.keep_going),
          run_cancel_(run_cancel),
          rt_(rt),
          setup_(std::move(setup)),
          terminal_(terminal) {}

    asio::awaitable<int> run() {
        auto executor = co_await asio::this_coro::executor;
        session::Engine engine(cli_, rt_, std::move(setup_), executor,
                               [this](const std::vector<std::string>& words, output::ReplySink&) {
                                   return own_command(words);
                               });
        auto first = co_await engine.connect(replies_, run_cancel_);
        if (!first) {
            if (first.error().is(zarvo::Error::Kind::Cancelled)) co_return kExitInterrupted;
            output::report_error(replies_, first.error(), cli_.json);
            co_return kExitFailure;
        }

        // Destroyed after the engine closes: a status read last still answers.
        session::SourceHandle lines = engine.open_source(replies_);
        bool failed = false;
        {
            std::unique_ptr<shell::Source> source;
            auto editor = terminal_ ? shell::terminal_source() : nullptr;
            if (editor) {
                editor_ = editor.get();
                source = std::move(editor);
            } else {
                if (terminal_)
                    replies_.err("vizizaru: no line editing (" + shell::editline().error() +
                                 "): lines are read as typed");
                source = shell::plain_source(STDIN_FILENO);
            }
            lines_ = &lines;
            shell::Reader reader(lines, std::move(source));
            if (editor_ && rt_.endings) rt_.endings->divert_interrupts([this] { interrupt(); });
            for (;;) {
                auto step = co_await engine.step(run_cancel_);
                if (!step || step->kind == session::Input::Kind::end) break;
                if (step->kind == session::Input::Kind::stop) continue;
                if (step->result.quit) break;
                if (!step->result.ok) {
                    failed = true;
                    if (!terminal_ && !keep_going_ && !run_cancel_.is_cancelled()) {
                        if (!cli_.json)
                            replies_.err(fmt::format(
                                "vizizaru: the session ends at line {} (--keep-going goes on "
                                "after a failed command)",
                                step->line.number));
                        break;
                    }
                }
                if (run_cancel_.is_cancelled()) break;
            }
            // Before the line editor goes with the reader: a Ctrl-C from here ends the run.
            if (rt_.endings) rt_.endings->divert_interrupts({});
            editor_ = nullptr;
        }
        lines_ = nullptr;
        co_await engine.close();
        if (run_cancel_.is_cancelled()) co_return kExitInterrupted;
        co_return failed ? kExitFailure : kExitSuccess;
    }

  private:
    // Ctrl-C on a terminal, on a worker thread: it ends the running command in order, or drops
    // the line at the prompt; a second one while a command winds down ends the process.
    void interrupt() {
        switch (lines_->interrupt()) {
            case session::LineQueue::Interrupted::nothing_runs:
                editor_->interrupt_prompt();
                break;
            case session::LineQueue::Interrupted::command:
                replies_.err("");  // the end report under the terminal's "^C", not beside it
                break;
            case session::LineQueue::Interrupted::again:
                // As a second signal ends any run: at once, with the simulator's report written.
                std::quick_exit(kExitInterrupted);
        }
    }

    // The shell's own commands, beside the engine's.
    std::optional<LineResult> own_command(const std::vector<std::string>& words) {
        return session::help_command(words, replies_, cli_.json);
    }

    const Cli& cli_;
    const bool keep_going_;
    const zarvo::Cancel& run_cancel_;
    Runtime& rt_;
    ScanSetup setup_;
    const bool terminal_;
    output::ReplySink& replies_ = output::standard_streams();
    session::SourceHandle* lines_ = nullptr;   // while the reader runs
    shell::TerminalSource* editor_ = nullptr;  // on a terminal, while the reader runs
};

}  // namespace

asio::awaitable<int> shell_command(const Cli& cli, const command::Shell& cmd,
                                   const zarvo::Cancel& cancel, Runtime& rt) {
    auto setup = scan_setup(cli, rt);
    if (!setup) {
        output::report_error(setup.error(), cli.json);
        co_return kExitFailure;
    }
    const bool terminal = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
    ShellFrontEnd shell(cli, cmd, cancel, rt, std::move(*setup), terminal);
    co_return co_await shell.run();
}

}  // namespace vizizaru
