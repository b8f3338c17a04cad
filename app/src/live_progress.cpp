/*
 * Keeps a one-line status on standard error while a program plays: elapsed time, total time,
 * keyframe and whether moving or holding. LiveProgress and a coroutine spawned on the command's
 * executor share one State. The coroutine redraws every 250 ms until finish fires its stop token.
 * `around` and `lines` clear the line before other output is written and redraw after it; `pause`
 * keeps it blank until the next of those. When not enabled, no State exists and each method just
 * runs the write it is given.
 */
#include "live_progress.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "platform/console.hpp"
#include "zarvo/cancel.hpp"

namespace vizizaru {

using Clock = std::chrono::steady_clock;

struct LiveProgress::State {
    double total_seconds = 0;
    Clock::time_point start = Clock::now();
    std::uint64_t keyframe = 0;  // 1-based; 0 until the first move is under way
    std::uint64_t total = 0;
    bool holding = false;
    bool paused = false;
    bool shown = false;
    std::string drawn;  // the text on the line while shown
    bool finished = false;
    zarvo::Cancel stop;

    // One write per change, so that a trace line from another thread cannot split it.
    static void write(std::string_view text) { platform::console::err_text(text); }
    void clear() {
        if (!shown) return;
        // Carriage return then erase to end of line, so the status is gone before other text is
        // written on that line.
        write("\r\x1b[K");
        shown = false;
    }
    void draw() {
        if (finished || paused || keyframe == 0) return;
        auto text = status_text(Clock::now() - start, total_seconds, keyframe, total, holding);
        // Clock text counts whole seconds, so most 250 ms ticks produce the same text and write
        // nothing.
        if (shown && text == drawn) return;
        write("\r\x1b[K" + text);
        drawn = std::move(text);
        shown = true;
    }
};

namespace {

// The status line runs on the command's own thread, like the player, so the two never race.
asio::awaitable<void> redraw_until_finished(std::shared_ptr<LiveProgress::State> state) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!state->finished) {
        timer.expires_after(std::chrono::milliseconds(250));
        // Whichever finishes first wins. Index 1 means finish fired the stop token, ending the
        // loop without waiting out the timer.
        auto first = co_await (timer.async_wait(asio::use_awaitable) || state->stop.cancelled());
        if (first.index() == 1) break;
        state->draw();
    }
}

}  // namespace

std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Negative or non-finite input shows as 0:00, and the cap keeps the cast in range. For
    // example, 3725.9 becomes 3725, shown as "1:02:05"; 65 gives "1:05".
    const auto whole = static_cast<long long>(std::floor(std::min(seconds, 1e12)));
    const long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
    if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", m, s);
}

std::string LiveProgress::status_text(Clock::duration elapsed, double total_seconds,
                                      std::uint64_t keyframe, std::uint64_t total, bool holding) {
    return fmt::format("{} / {}  keyframe {}/{} {}",
                       clock_text(std::chrono::duration<double>(elapsed).count()),
                       clock_text(total_seconds), keyframe, total, holding ? "holding" : "moving");
}

bool LiveProgress::wanted(bool json, bool verbose, const output::ReplySink& replies) {
    // Only plain text to the standard streams on a terminal. An unset, empty or "dumb" TERM is
    // taken as unable to handle cursor control.
    if (json || verbose || &replies != &output::standard_streams()) return false;
    if (!::isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

LiveProgress::LiveProgress(asio::any_io_executor executor, double total_seconds, bool enabled) {
    if (!enabled) return;
    // Shared so that the redraw coroutine keeps the State alive even after this object is
    // destroyed.
    state_ = std::make_shared<State>();
    state_->total_seconds = total_seconds;
    asio::co_spawn(executor, redraw_until_finished(state_), asio::detached);
}

LiveProgress::~LiveProgress() {
    finish();
}

void LiveProgress::around(const zarvo::player::Progress& progress,
                          const std::function<void()>& write) {
    if (!state_) {
        write();
        return;
    }
    state_->clear();
    write();
    std::visit(
        [&](const auto& p) {
            // The player's index counts from 0 and the status line counts from 1. Any progress
            // report also ends a pause.
            state_->keyframe = p.index + 1;
            state_->total = p.total;
            state_->holding = std::is_same_v<std::decay_t<decltype(p)>, zarvo::player::Holding>;
        },
        progress);
    state_->paused = false;
    state_->draw();
}

void LiveProgress::pause() {
    if (!state_) return;
    state_->clear();
    state_->paused = true;
}

void LiveProgress::lines(const std::function<void()>& write) {
    if (!state_) {
        write();
        return;
    }
    state_->clear();
    write();
    state_->paused = false;
    state_->draw();
}

void LiveProgress::finish() {
    // Calling it twice does nothing; the destructor relies on this.
    if (!state_ || state_->finished) return;
    state_->clear();
    state_->finished = true;
    state_->stop.cancel();
}

}  // namespace vizizaru
