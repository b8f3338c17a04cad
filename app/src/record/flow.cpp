#include "record/flow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"
#include "keys.hpp"
#include "output.hpp"
#include "program_file.hpp"
#include "record/nudges.hpp"
#include "record/view.hpp"
#include "reports.hpp"
#include "terminal.hpp"

namespace vizizaru::record {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zarvo::Clock;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A lone escape byte is the Escape key once the terminal stays quiet this long: long enough for
// the rest of an arrow key's sequence to arrive over a slow SSH link, too short to notice.
constexpr auto kEscapeWait = 100ms;
// The display is redrawn at most this often, however fast the attitude comes.
constexpr auto kRedrawPeriod = 50ms;
// How long Enter waits for a reading taken after the gimbal arrived.
constexpr auto kSettleLimit = 1500ms;
// How long Enter waits for the gimbal to arrive: the longest move, with room for its answer.
constexpr auto kArrivalLimit = kSettleLimit + 26s;

// A wake-up call for one waiting task. A call made while nobody waits is kept for the next
// wait. Waking may be spurious: the waiter looks at the state again.
class Wakeup {
  public:
    explicit Wakeup(asio::any_io_executor executor) : timer_(executor) {}
    void notify() {
        pending_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        if (!pending_) {
            timer_.expires_at(Clock::time_point::max());
            co_await timer_.async_wait(kAsTuple);
            // A wait that lost a race leaves a call made meanwhile to the next wait.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
        pending_ = false;
    }

  private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

// Completes at `when`, at once when it has passed.
asio::awaitable<void> until(Clock::time_point when) {
    if (Clock::now() >= when) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(kAsTuple);
}

// A separate open of the terminal, so that making it non-blocking leaves the shell's own
// standard input as it was.
int open_input() {
    if (const char* name = ::ttyname(STDIN_FILENO)) {
        const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

// One recording on one connection. Its tasks run on one thread and take turns: the keys, the
// gimbal (nudges and playbacks, one at a time), the display and the watch for endings.
class Recording {
  public:
    Recording(asio::any_io_executor executor, zarvo::Zarvo& gimbal, RecordModel& model,
              std::function<void(std::string_view)> show)
        : gimbal_(gimbal),
          model_(model),
          display_(std::move(show)),
          gimbal_wake_(executor),
          still_wake_(executor),
          redraw_(executor) {}

    asio::awaitable<void> run(asio::posix::stream_descriptor& input, const zarvo::Cancel& user) {
        co_await (until_stopped(read_keys(input)) && drive_gimbal() && until_stopped(draw()) &&
                  watch_endings(user));
    }

    void end(RecordEnd why) {
        if (!end_) end_ = why;
        stop_.cancel();
        playback_.cancel();
        gimbal_wake_.notify();
        redraw_.notify();
    }

    asio::awaitable<zarvo::Result<void>> wind_down(const std::function<void()>& restore);

  private:
    asio::awaitable<void> read_keys(asio::posix::stream_descriptor& input);
    asio::awaitable<void> carry_out(const Intents& intents);
    asio::awaitable<std::optional<zarvo::Attitude>> still_attitude();
    asio::awaitable<void> drive_gimbal();
    asio::awaitable<void> send_nudge();
    asio::awaitable<void> play();
    asio::awaitable<void> draw();
    asio::awaitable<void> watch_endings(const zarvo::Cancel& user);

    asio::awaitable<void> until_stopped(asio::awaitable<void> task) {
        co_await (std::move(task) || stop_.cancelled());
    }

    void fail(const zarvo::Error& error) {
        failure_ = error;
        end(error.is(zarvo::Error::Kind::Disconnected) ? RecordEnd::LinkLost : RecordEnd::Failed);
    }
    std::optional<zarvo::Attitude> reported() const {
        const auto reading = gimbal_.attitude();
        return reading ? std::optional(reading->attitude) : std::nullopt;
    }
    // The model sees the attitude as it is now.
    void refresh() {
        if (const auto now = reported()) model_.observe(*now);
    }

    zarvo::Zarvo& gimbal_;
    RecordModel& model_;
    Nudges nudges_;
    Display display_;

    bool play_requested_ = false;
    zarvo::Cancel playback_;
    zarvo::Cancel stop_;  // the recording is over
    std::optional<RecordEnd> end_;
    std::optional<zarvo::Error> failure_;

    Wakeup gimbal_wake_;  // a target to send, a playback to start, or the end
    Wakeup still_wake_;   // a nudge's frame has been answered
    Wakeup redraw_;       // the model changed
};

asio::awaitable<void> Recording::read_keys(asio::posix::stream_descriptor& input) {
    KeyDecoder decoder;
    std::array<char, 256> buffer{};
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    while (!stop_.is_cancelled()) {
        if (decoder.pending())
            quiet.expires_after(kEscapeWait);
        else
            quiet.expires_at(Clock::time_point::max());
        auto first = co_await (input.async_read_some(asio::buffer(buffer), kAsTuple) ||
                               quiet.async_wait(kAsTuple));
        std::vector<Key> keys;
        if (first.index() == 1) {
            keys = decoder.flush();
        } else {
            auto [ec, n] = std::get<0>(first);
            if (ec || n == 0) {
                end(RecordEnd::InputClosed);
                co_return;
            }
            keys = decoder.feed(std::string_view(buffer.data(), n));
        }
        for (const Key& key : keys) {
            refresh();
            co_await carry_out(model_.handle(key));
            if (stop_.is_cancelled()) co_return;
        }
    }
}

// Done one after the other, each before the next key: a keyframe is added where the gimbal
// stands after the nudges typed before Enter, not after those typed since.
asio::awaitable<void> Recording::carry_out(const Intents& intents) {
    std::deque<Intent> queue(intents.begin(), intents.end());
    redraw_.notify();
    while (!queue.empty()) {
        const Intent next = std::move(queue.front());
        queue.pop_front();
        if (const auto* move = std::get_if<intent::MoveTo>(&next)) {
            nudges_.aim(move->target);
            gimbal_wake_.notify();
        } else if (std::holds_alternative<intent::AddKeyframe>(next)) {
            model_.add_keyframe(co_await still_attitude());
        } else if (const auto* save = std::get_if<intent::Save>(&next)) {
            const auto outcome = save_program(model_.path(), model_.program());
            for (Intent& then : model_.saved(*save, outcome)) queue.push_back(std::move(then));
        } else if (std::holds_alternative<intent::Play>(next)) {
            playback_ = zarvo::Cancel{};
            play_requested_ = true;
            gimbal_wake_.notify();
        } else if (std::holds_alternative<intent::StopPlayback>(next)) {
            playback_.cancel();
        } else if (const auto* done = std::get_if<intent::End>(&next)) {
            end(done->how);
        }
        redraw_.notify();
    }
}

// Waits until the last nudge's move is over and a reading has come after it; with none in
// time, the latest reading there is.
asio::awaitable<std::optional<zarvo::Attitude>> Recording::still_attitude() {
    const auto limit = Clock::now() + kArrivalLimit;
    while (!nudges_.settled(Clock::now()) && Clock::now() < limit) {
        if (nudges_.busy())
            co_await (still_wake_.wait() || until(limit));
        else
            co_await until(std::min(nudges_.motion_until(), limit));
    }
    const auto arrived = nudges_.motion_until();
    const auto fresh_limit = Clock::now() + kSettleLimit;
    auto watch = gimbal_.watch_attitude();
    for (;;) {
        const auto reading = gimbal_.attitude();
        if (reading && reading->at > arrived) co_return reading->attitude;
        if (Clock::now() >= fresh_limit) break;
        auto woke = co_await (watch.changed() || until(fresh_limit));
        // No reading comes any more once the link is gone.
        if (woke.index() == 0 && !std::get<0>(woke)) break;
    }
    co_return reported();
}

asio::awaitable<void> Recording::drive_gimbal() {
    while (!stop_.is_cancelled()) {
        if (play_requested_) {
            play_requested_ = false;
            co_await play();
        } else if (nudges_.pending() && Clock::now() < nudges_.due()) {
            co_await (until(nudges_.due()) || stop_.cancelled());
        } else if (nudges_.pending()) {
            co_await send_nudge();
        } else {
            co_await (gimbal_wake_.wait() || stop_.cancelled());
        }
    }
}

// Not raced with the end: a move frame waits for its answer, so that the wind-down knows
// whether the gimbal is under way.
asio::awaitable<void> Recording::send_nudge() {
    const Nudges::Move move = nudges_.take(Clock::now(), reported());
    auto ack = co_await gimbal_.move_to(zarvo::Axes{move.aim.pan, move.aim.tilt, move.aim.roll},
                                        move.seconds);
    nudges_.answered(move, ack.has_value());
    still_wake_.notify();
    if (!ack) {
        fail(ack.error());
        co_return;
    }
    model_.nudge_answered(*ack);
    redraw_.notify();
}

// Not raced with the end either: the end stops the playback, which then holds the gimbal.
asio::awaitable<void> Recording::play() {
    const zarvo::Program program = model_.program();
    auto outcome = co_await zarvo::player::play(gimbal_, program, playback_,
                                                [this](const zarvo::player::Progress& progress) {
                                                    model_.playback_progress(progress);
                                                    redraw_.notify();
                                                });
    nudges_.forget();
    model_.playback_ended(outcome);
    redraw_.notify();
    if (!outcome && outcome.error().is(zarvo::Error::Kind::Disconnected)) fail(outcome.error());
}

asio::awaitable<void> Recording::draw() {
    auto watch = gimbal_.watch_attitude();
    bool readings = true;
    for (;;) {
        refresh();
        display_.draw(model_);
        const auto next = Clock::now() + kRedrawPeriod;
        if (readings) {
            auto woke = co_await (watch.changed() || redraw_.wait());
            if (woke.index() == 0 && !std::get<0>(woke)) readings = false;
        } else {
            co_await redraw_.wait();
        }
        co_await until(next);
    }
}

// Ends the recording on what the user did not type: Ctrl-C or another signal from outside, or
// the loss of the link.
asio::awaitable<void> Recording::watch_endings(const zarvo::Cancel& user) {
    auto first = co_await (user.cancelled() || gimbal_.closed() || stop_.cancelled());
    if (first.index() == 0) end(RecordEnd::Outside);
    if (first.index() == 1) fail(zarvo::Error::disconnected());
}

asio::awaitable<zarvo::Result<void>> Recording::wind_down(const std::function<void()>& restore) {
    // A nudge still under way is held where the gimbal is (a playback that was stopped has
    // held already).
    if (Clock::now() < nudges_.motion_until() && gimbal_.is_connected())
        co_await gimbal_.hold_here();

    const auto& keyframes = model_.program().keyframes;
    const bool asked = end_ == RecordEnd::Quit || end_ == RecordEnd::Discard;
    std::optional<zarvo::Error> save_failure;
    std::string saved_note;
    if (!asked && model_.unsaved() && !keyframes.empty()) {
        // Keyframes are never lost to an ending the user did not choose.
        const auto saved = save_program(model_.path(), model_.program());
        model_.saved(intent::Save{}, saved);
        if (!saved)
            save_failure = saved.error();
        else
            saved_note =
                fmt::format("saved {} keyframes to {}", keyframes.size(), model_.path().string());
    }
    if (end_ == RecordEnd::Quit && !model_.unsaved() && !keyframes.empty())
        saved_note =
            fmt::format("saved {} keyframes to {}", keyframes.size(), model_.path().string());
    refresh();
    model_.close();
    display_.draw(model_);
    if (restore) restore();

    if (end_ == RecordEnd::Discard)
        output::err(fmt::format("changes to {} not saved", model_.path().string()));
    if (!saved_note.empty()) output::err(saved_note);
    if (save_failure) output::err("vizizaru: " + save_failure->display());
    if (failure_) co_return zarvo::fail(*failure_);
    report_end(gimbal_, false, asked ? "done" : "stopped");
    if (end_ == RecordEnd::Outside || end_ == RecordEnd::InputClosed)
        co_return zarvo::fail(zarvo::Error::cancelled());
    co_return zarvo::Result<void>{};
}

}  // namespace

asio::awaitable<zarvo::Result<void>> record_on(zarvo::Zarvo& gimbal, RecordModel& model,
                                               const zarvo::Cancel& user) {
    const int fd = open_input();
    if (fd < 0) co_return zarvo::fail(zarvo::Error::invalid("can't open the terminal for keys"));
    auto raw = RawTerminal::enter();
    if (!raw) {
        ::close(fd);
        co_return zarvo::fail(zarvo::Error::invalid("can't set the terminal up for keys"));
    }
    co_return co_await record_with(
        gimbal, model, user,
        {fd, [](std::string_view frame) { output::out(frame); }, [&raw] { raw->restore(); }});
}

asio::awaitable<zarvo::Result<void>> record_with(zarvo::Zarvo& gimbal, RecordModel& model,
                                                 const zarvo::Cancel& user,
                                                 RecordTerminal terminal) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(executor, terminal.keys);
    Recording recording(executor, gimbal, model, std::move(terminal.show));
    if (user.is_cancelled())
        recording.end(RecordEnd::Outside);
    else
        co_await recording.run(input, user);
    co_return co_await recording.wind_down(terminal.restore);
}

}  // namespace vizizaru::record
