// `vizizaru record PROGRAM`: a teach mode on a terminal. The keys point the gimbal, Enter adds a
// keyframe where it stands, and the program is saved for `play`. One task talks to the gimbal
// (nudges and playbacks), one reads keys, one draws; they share the session on the main thread.

#include "record_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect.hpp"
#include "keys.hpp"
#include "output.hpp"
#include "program_file.hpp"
#include "program_output.hpp"
#include "reports.hpp"
#include "run.hpp"
#include "terminal.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/player.hpp"
#include "zarvo/program.hpp"
#include "zarvo/seconds.hpp"

namespace vizizaru {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zarvo::Clock;
// A completion token that hands errors back in a tuple instead of throwing, so a cancelled timer
// or a failed read is an ordinary result.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::array<double, 7> kSteps{0.1, 0.5, 1, 2, 5, 10, 30};
// The largest --step that check_settings accepts, in degrees.
constexpr double kLargestStep = 360;
// Held keys repeat faster than this: their nudges are coalesced into one move to the latest
// target per period.
constexpr auto kMovePeriod = 50ms;
// How fast a nudge turns the gimbal; a small step still takes the shortest move time.
constexpr double kNudgeDegreesPerSecond = 60;
// A lone escape byte is the Escape key once the terminal stays quiet this long: long enough for
// the rest of an arrow key's sequence to arrive over a slow SSH link, too short to notice.
constexpr auto kEscapeWait = 100ms;
// The shortest time between two redraws.
constexpr auto kRedrawPeriod = 50ms;
// How long Enter waits for a reading taken after the gimbal arrived.
constexpr auto kSettleLimit = 1500ms;
// The longest number typed for a duration or a hold, in characters.
constexpr std::size_t kLongestTyped = 24;

// A wake-up call for one waiting task. A call made while nobody waits is kept for the next
// wait. Waking may be spurious: the waiter looks at the session again.
class Wakeup {
  public:
    explicit Wakeup(asio::any_io_executor executor) : timer_(executor) {}
    // The flag keeps a call made while nobody waits. Cancelling the timer wakes a waiter at once
    // and does nothing when no wait is outstanding.
    void notify() {
        pending_ = true;
        timer_.cancel();
    }
    // With nothing pending, waits on a timer that never expires by itself until notify cancels it.
    // Either way the flag is cleared on return.
    asio::awaitable<void> wait() {
        if (!pending_) {
            timer_.expires_at(Clock::time_point::max());
            co_await timer_.async_wait(kAsTuple);
        }
        pending_ = false;
    }

  private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

// A sleep that ends without throwing when its wait is cancelled.
asio::awaitable<void> pause(std::chrono::nanoseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(kAsTuple);
}

enum class Mode { Recording, Typing, Confirming, Playing };
enum class Field { Duration, Hold };
// How the session ended: the user's own quit, or something the user did not ask for.
enum class Ending { None, Quit, Discard, Outside, InputClosed, LinkLost, Failed };

// Everything the tasks and the key handlers share. They run on one executor, so fields change
// without locks, and a change that a waiting task must see is followed by the matching Wakeup.
struct Session {
    Session(asio::any_io_executor executor, const command::Record& cmd, zarvo::Program loaded,
            bool existed)
        : path(cmd.program),
          program(std::move(loaded)),
          file_existed(existed),
          duration(cmd.duration),
          hold(cmd.hold),
          step(cmd.step),
          mover_wake(executor),
          display_wake(executor) {}

    std::filesystem::path path;
    zarvo::Program program;
    bool file_existed;
    bool unsaved = false;
    double duration, hold, step;

    // Where nudges aim; empty until the first nudge takes it from the reported attitude.
    std::optional<zarvo::Attitude> target;
    // The last target a move was sent for; the next move's time counts its turn from here.
    std::optional<zarvo::Attitude> last_sent;
    bool target_pending = false;  // the target has moved since the last move frame
    bool moving_frame = false;    // a move is waiting for its acknowledgement
    Clock::time_point last_frame{};
    Clock::time_point motion_until{};  // when the last nudge's move time is over

    Mode mode = Mode::Recording;
    Field field = Field::Duration;
    std::string typed;
    std::string message;
    std::string playing;  // what the playback is doing, while it plays
    // Set by p. move_loop picks it up and clears it before starting the playback.
    bool play_requested = false;
    // The playback's own stop. It is replaced by a fresh one on each p, so a playback stopped
    // earlier does not stop the next one.
    zarvo::Cancel playback;

    zarvo::Cancel stop;  // the session is over
    // The first ending wins: end keeps it, and later calls only repeat the cancellations.
    Ending ending = Ending::None;
    // The error that ended the session, returned by record_session after the wind-down.
    std::optional<zarvo::Error> failure;

    Wakeup mover_wake;
    Wakeup display_wake;

    // Cancels the session and any playback and wakes both loops, so each notices the stop at its
    // next check.
    void end(Ending why) {
        if (ending == Ending::None) ending = why;
        stop.cancel();
        playback.cancel();
        mover_wake.notify();
        display_wake.notify();
    }
    // Every message change wakes the display, so the message shows without waiting for an attitude
    // change.
    void say(std::string text) {
        message = std::move(text);
        display_wake.notify();
    }
    // True once no target waits, no frame waits for its answer, and the last nudge's move time has
    // run out.
    bool settled() const {
        return !target_pending && !moving_frame && Clock::now() >= motion_until;
    }
};

// Example: 12.34 gives 12.3.
double tenths(double x) {
    return std::round(x * 10.0) / 10.0;
}

// The keyframe that Enter adds at `a`.
zarvo::Keyframe keyframe_at(const zarvo::Attitude& a, double duration, double hold) {
    return {tenths(a.pan), tenths(a.tilt), tenths(a.roll), duration, hold};
}

std::string attitude_text(const zarvo::Attitude& a) {
    return fmt::format("pan {}  tilt {}  roll {}", zarvo::fmt_num(a.pan), zarvo::fmt_num(a.tilt),
                       zarvo::fmt_num(a.roll));
}

// Example: a --step of 3 goes up to 5 and down to 2; the ends of kSteps stay put.
double next_step(double step, bool up) {
    if (up) {
        for (double s : kSteps)
            if (s > step) return s;
        return step;
    }
    for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it)
        if (*it < step) return *it;
    return step;
}

// The move time of a nudge from `from` to `to`: the largest turn at the nudge speed, within
// the move times the gimbal takes. Pan turns all the way round, so its turn is the shorter way.
double nudge_seconds(const zarvo::Attitude& from, const zarvo::Attitude& to) {
    // Example: pan 350 to 10 differs by 340, and the shorter way is 20 degrees; 20 / 60 rounds up
    // to 0.4 s, before the clamp to the gimbal's move times.
    double pan = std::fmod(std::abs(to.pan - from.pan), 360.0);
    pan = std::min(pan, 360.0 - pan);
    const double turn =
        std::max({pan, std::abs(to.tilt - from.tilt), std::abs(to.roll - from.roll)});
    const double seconds = std::ceil(turn / kNudgeDegreesPerSecond * 10.0) / 10.0;
    return std::clamp(seconds, zarvo::kShortestMove, zarvo::kLongestMove);
}

// ---------------------------------------------------------------------------------------------
// Drawing

class Display {
  public:
    // The frame is a carriage return, a cursor-up by the lines drawn last time and a clear to the
    // end of the screen, then the lines joined by newlines with no trailing one.
    void draw(const Session& s, const zarvo::Zarvo& gimbal) {
        const TerminalSize size = terminal_size();
        std::vector<std::string> lines = compose(s, gimbal, size.rows);
        std::string frame;
        if (drawn_ > 0) frame += fmt::format("\r\x1b[{}A", drawn_);
        frame += "\x1b[J";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string& line = lines[i];
            // A wrapped line would take two rows and the next redraw would miss one.
            if (line.size() >= static_cast<std::size_t>(size.columns))
                line.resize(static_cast<std::size_t>(std::max(size.columns - 1, 1)));
            frame += line;
            if (i + 1 < lines.size()) frame += "\n";
        }
        output::out(frame);
        drawn_ = static_cast<int>(lines.size());
    }

  private:
    // The head holds the file and its count, the latest reading, the target and the settings. The
    // tail holds the mode's prompt, the message when not recording, and the key help.
    static std::vector<std::string> compose(const Session& s, const zarvo::Zarvo& gimbal,
                                            int rows) {
        std::vector<std::string> head, tail;
        const auto& keyframes = s.program.keyframes;
        head.push_back(fmt::format("record {}: {} keyframes{}", s.path.string(), keyframes.size(),
                                   s.unsaved ? " (not saved)" : ""));
        // The reading is taken from the gimbal on each draw, not kept in the session.
        const auto reading = gimbal.attitude();
        head.push_back(reading ? "  attitude  " + attitude_text(reading->attitude)
                               : "  attitude  (waiting for the gimbal)");
        head.push_back(fmt::format("  target    {}", s.target ? attitude_text(*s.target) : "-"));
        head.push_back(fmt::format("  step {} deg   new keyframes: over {} s, hold {} s",
                                   zarvo::number_text(s.step), zarvo::number_text(s.duration),
                                   zarvo::number_text(s.hold)));

        switch (s.mode) {
            case Mode::Typing:
                tail.push_back(fmt::format(
                    "{} of keyframe {} in seconds: {}_   (Enter sets it, Esc "
                    "leaves it)",
                    s.field == Field::Duration ? "duration" : "hold", keyframes.size(), s.typed));
                break;
            case Mode::Confirming:
                tail.push_back(
                    "Changes not saved: s save and quit, y quit without saving, n keep recording");
                break;
            case Mode::Playing:
                tail.push_back("playing " + s.playing);
                break;
            case Mode::Recording:
                tail.push_back(s.message);
                break;
        }
        if (s.mode != Mode::Recording && !s.message.empty()) tail.push_back(s.message);
        if (s.mode == Mode::Playing) {
            tail.push_back("keys: Ctrl-C or Esc stops the playback");
        } else {
            tail.push_back(
                "keys: arrows pan/tilt  , . or [ ] roll  + - step  Enter add keyframe  "
                "x delete last");
            tail.push_back(
                "      d h duration/hold of last  p play  s save  q save and quit  Esc quit");
        }

        // The keyframe list takes the rows left; the latest keyframes show.
        const int room =
            std::max(1, rows - 1 - static_cast<int>(head.size()) - static_cast<int>(tail.size()));
        std::vector<std::string> lines = head;
        std::size_t first = 0;
        // One row is left unused. Example: 24 rows with 4 head and 3 tail lines leave room 16.
        // With 20 keyframes, first is 5, so (5 more above) and keyframes 6 to 20 fill the 16 rows.
        if (keyframes.size() > static_cast<std::size_t>(room)) {
            first = keyframes.size() - static_cast<std::size_t>(room - 1);
            lines.push_back(fmt::format("  ({} more above)", first));
        }
        for (std::size_t i = first; i < keyframes.size(); ++i) {
            const zarvo::Keyframe& k = keyframes[i];
            lines.push_back(fmt::format("  {:>2}. {} over {} s, hold {} s", i + 1,
                                        target_text(k.pan, k.tilt, k.roll),
                                        zarvo::fmt_num(k.duration), zarvo::fmt_num(k.hold)));
        }
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    }

    int drawn_ = 0;
};

// Draws at once, then at most once per kRedrawPeriod: after each drawing it sleeps that period,
// then waits for a new attitude or a wake-up. A wake-up during the sleep is kept by the Wakeup for
// the next wait. The loop never returns by itself; until_stopped ends it.
asio::awaitable<void> draw_loop(Session& s, zarvo::Zarvo& gimbal, Display& display) {
    auto watch = gimbal.watch_attitude();
    for (;;) {
        display.draw(s, gimbal);
        co_await pause(kRedrawPeriod);
        co_await (watch.changed() || s.display_wake.wait());
    }
}

// ---------------------------------------------------------------------------------------------
// The gimbal's side: nudges and playbacks, one at a time

asio::awaitable<void> play_recorded(Session& s, zarvo::Zarvo& gimbal) {
    // Runs the player with the playback token, updating the playing line and waking the display on
    // each progress report. A move the gimbal did not accept sets the message without its own
    // wake-up, because the report's wake-up follows.
    s.mode = Mode::Playing;
    // A session that is already ending stops this playback before its first move.
    if (s.stop.is_cancelled()) s.playback.cancel();
    s.playing = "from keyframe 1";
    s.say("");
    // The player gets its own copy of the program.
    const zarvo::Program program = s.program;
    auto outcome = co_await zarvo::player::play(
        gimbal, program, s.playback, [&](const zarvo::player::Progress& progress) {
            if (const auto* m = std::get_if<zarvo::player::Moving>(&progress)) {
                s.playing = fmt::format("keyframe {}/{}: moving over {} s", m->index + 1, m->total,
                                        zarvo::fmt_num(m->duration));
                if (m->ack.kind != zarvo::MoveAck::Kind::Accepted)
                    s.message = fmt::format("the gimbal answered the move: {}", ack_name(m->ack));
            } else {
                const auto& h = std::get<zarvo::player::Holding>(progress);
                s.playing = fmt::format("keyframe {}/{}: holding {} s", h.index + 1, h.total,
                                        zarvo::fmt_num(h.hold));
            }
            s.display_wake.notify();
        });
    s.mode = Mode::Recording;
    // The gimbal is wherever the playback left it: the next nudge starts from there.
    s.target.reset();
    // Clearing last_sent and any pending target makes the next nudge start again from the reported
    // attitude.
    s.last_sent.reset();
    s.target_pending = false;
    if (!outcome) {
        // A lost link ends the whole session with its error; any other failure is only shown, and
        // recording goes on.
        if (outcome.error().is(zarvo::Error::Kind::Disconnected)) {
            s.failure = outcome.error();
            s.end(Ending::LinkLost);
        } else {
            s.say("playback failed: " + outcome.error().display());
        }
        co_return;
    }
    s.say(outcome->kind == zarvo::player::Outcome::Kind::Finished ? "playback finished"
                                                                  : "playback stopped");
}

// The only task that sends to the gimbal. It starts a requested playback first; otherwise it sends
// one move to the latest target once the period since the last frame has passed; otherwise it
// waits for a wake-up. Nudges made while a frame is out only set target_pending, so they go out
// later as one move.
asio::awaitable<void> move_loop(Session& s, zarvo::Zarvo& gimbal) {
    while (!s.stop.is_cancelled()) {
        if (s.play_requested) {
            s.play_requested = false;
            co_await play_recorded(s, gimbal);
            continue;
        }
        if (s.target_pending && s.target) {
            // Example: after a frame sent at t, the next target waits until t + 50 ms. The loop
            // sleeps until then, or until the stop, and looks again.
            const auto due = s.last_frame + kMovePeriod;
            if (Clock::now() < due) {
                asio::steady_timer timer(co_await asio::this_coro::executor, due);
                co_await (timer.async_wait(kAsTuple) || s.stop.cancelled());
                continue;
            }
            const zarvo::Attitude aim = *s.target;
            // Without a sent target or a reading, the turn is zero and the move takes the shortest
            // time.
            zarvo::Attitude from = aim;
            if (s.last_sent)
                from = *s.last_sent;
            else if (auto reading = gimbal.attitude())
                from = reading->attitude;
            const double seconds = nudge_seconds(from, aim);
            // Cleared before the send, so a nudge made during the await sets it again and is sent
            // afterwards instead of being lost.
            s.target_pending = false;
            s.moving_frame = true;
            // The move time counts from here, when the frame goes out, not from the answer.
            s.last_frame = Clock::now();
            auto ack = co_await gimbal.move_to(zarvo::Axes{aim.pan, aim.tilt, aim.roll}, seconds);
            s.moving_frame = false;
            // A failed request ends the session; a lost link is told apart from other failures.
            if (!ack) {
                s.failure = ack.error();
                s.end(ack.error().is(zarvo::Error::Kind::Disconnected) ? Ending::LinkLost
                                                                       : Ending::Failed);
                co_return;
            }
            s.last_sent = aim;
            s.motion_until = s.last_frame + zarvo::from_seconds(seconds);
            // An answer other than Accepted is shown, but the aim still counts as sent.
            if (ack->kind != zarvo::MoveAck::Kind::Accepted)
                s.say(fmt::format("the gimbal answered the move: {}", ack_name(*ack)));
            continue;
        }
        // Wakes on a nudge, a play request or the end of the session.
        co_await (s.mover_wake.wait() || s.stop.cancelled());
    }
}

// ---------------------------------------------------------------------------------------------
// The keys

zarvo::Result<void> save(Session& s) {
    // Refuses an empty program before touching the file. After a save that works, nothing is
    // unsaved.
    if (s.program.keyframes.empty())
        return zarvo::fail(zarvo::Error::invalid("nothing to save: add a keyframe with Enter"));
    if (auto saved = save_program(s.path, s.program); !saved) return saved;
    s.unsaved = false;
    s.file_existed = true;
    return {};
}

void nudge(Session& s, const zarvo::Zarvo& gimbal, double pan, double tilt, double roll) {
    if (!s.target) {
        const auto reading = gimbal.attitude();
        if (!reading) {
            s.say("no attitude from the gimbal yet: wait a moment");
            return;
        }
        const zarvo::Attitude& a = reading->attitude;
        // The first nudge starts from the latest reading.
        s.target = zarvo::Attitude{tenths(a.pan), tenths(a.tilt), tenths(a.roll)};
    }
    const zarvo::Attitude next{s.target->pan + pan * s.step, s.target->tilt + tilt * s.step,
                               s.target->roll + roll * s.step};
    // A target that the axis check refuses is dropped, and the previous target stays.
    if (auto ok = zarvo::Axes{next.pan, next.tilt, next.roll}.check("degrees"); !ok) {
        s.say(ok.error());
        return;
    }
    // Rounded to tenths, so repeated steps do not drift: 0.1 + 0.2 gives 0.30000000000000004,
    // which rounds back to 0.3.
    s.target = zarvo::Attitude{tenths(next.pan), tenths(next.tilt), tenths(next.roll)};
    s.target_pending = true;
    s.message.clear();
    s.mover_wake.notify();
    s.display_wake.notify();
}

// Waits until the last nudge's move is over and a reading has come after it.
asio::awaitable<std::optional<zarvo::Attitude>> settled_attitude(Session& s,
                                                                 const zarvo::Zarvo& gimbal) {
    // First wait: for the mover to settle, polling every 10 ms, up to this limit. Keys are not
    // read meanwhile, because key_loop awaits each key's handler.
    const auto limit = Clock::now() + kSettleLimit + std::chrono::seconds(26);
    while (!s.settled()) {
        if (Clock::now() > limit) break;
        co_await pause(10ms);
    }
    // Second wait: for a reading stamped after the move's end, up to kSettleLimit. After that it
    // takes the latest reading, however old, or none.
    const auto arrived = s.motion_until;
    const auto fresh_limit = Clock::now() + kSettleLimit;
    for (;;) {
        const auto reading = gimbal.attitude();
        if (reading && reading->at > arrived) co_return reading->attitude;
        if (Clock::now() > fresh_limit)
            co_return reading ? std::optional(reading->attitude) : std::nullopt;
        co_await pause(10ms);
    }
}

// Enter's handler. It adds a keyframe at the settled attitude with the session's duration and
// hold, unless the keyframe's check refuses it.
asio::awaitable<void> add_keyframe(Session& s, const zarvo::Zarvo& gimbal) {
    s.say("adding a keyframe where the gimbal stops...");
    const auto attitude = co_await settled_attitude(s, gimbal);
    if (!attitude) {
        s.say("no attitude from the gimbal yet: no keyframe added");
        co_return;
    }
    const zarvo::Keyframe k = keyframe_at(*attitude, s.duration, s.hold);
    if (auto ok = k.check(); !ok) {
        s.say("no keyframe added: " + ok.error());
        co_return;
    }
    s.program.keyframes.push_back(k);
    s.unsaved = true;
    s.say(fmt::format("keyframe {} added", s.program.keyframes.size()));
}

// Needs a keyframe: Typing is entered only when one exists, and no typing key removes one. The
// mode goes back first, and the value is kept only if the keyframe's check passes.
void apply_typed(Session& s) {
    s.mode = Mode::Recording;
    const auto value = parse_number(s.typed);
    if (!value) {
        s.say(fmt::format("not a number: \"{}\"", s.typed));
        return;
    }
    zarvo::Keyframe k = s.program.keyframes.back();
    (s.field == Field::Duration ? k.duration : k.hold) = *value;
    if (auto ok = k.check(); !ok) {
        s.say(fmt::format("keyframe {} unchanged: {}", s.program.keyframes.size(), ok.error()));
        return;
    }
    s.program.keyframes.back() = k;
    s.unsaved = true;
    s.say(fmt::format("keyframe {} changed", s.program.keyframes.size()));
}

// The message counts from one after the removal: with three keyframes it says keyframe 3 deleted.
void delete_last(Session& s) {
    if (s.program.keyframes.empty()) {
        s.say("no keyframe to delete");
        return;
    }
    s.program.keyframes.pop_back();
    s.unsaved = true;
    s.say(fmt::format("keyframe {} deleted", s.program.keyframes.size() + 1));
}

// With save_first, unsaved changes are saved, and a failed save keeps the session going and shows
// its error. Without it, unsaved changes ask for confirmation. With nothing unsaved, both ways end
// at once.
void quit(Session& s, bool save_first) {
    if (save_first) {
        if (s.unsaved) {
            if (auto saved = save(s); !saved) {
                s.mode = Mode::Recording;
                s.say(saved.error().display());
                return;
            }
        }
        s.end(Ending::Quit);
        return;
    }
    if (s.unsaved) {
        s.mode = Mode::Confirming;
        s.say("");
        return;
    }
    s.end(Ending::Quit);
}

// Handles one key in the current mode. Only Enter suspends, while it waits for the keyframe's
// attitude; every other key is handled at once.
asio::awaitable<void> on_key(Session& s, const zarvo::Zarvo& gimbal, const Key& key) {
    using K = Key::Kind;
    switch (s.mode) {
        case Mode::Playing:
            // Only stops the playback; play_recorded puts the mode back once the player returns.
            if (key.kind == K::CtrlC || key.kind == K::Escape) s.playback.cancel();
            co_return;
        case Mode::Confirming:
            // Confirming is reached only with unsaved changes, so s saves before quitting. y ends
            // without saving, and any other key goes back to recording.
            if (key.is('s')) {
                quit(s, true);
            } else if (key.is('y')) {
                s.end(Ending::Discard);
            } else {
                s.mode = Mode::Recording;
                s.say("");
            }
            co_return;
        // Keys other than Enter, Escape, Ctrl-C, Backspace and characters are ignored while
        // typing. The text is capped at kLongestTyped characters.
        case Mode::Typing:
            if (key.kind == K::Enter) {
                apply_typed(s);
            } else if (key.kind == K::Escape || key.kind == K::CtrlC) {
                s.mode = Mode::Recording;
                s.say("");
            } else if (key.kind == K::Backspace) {
                if (!s.typed.empty()) s.typed.pop_back();
            } else if (key.kind == K::Char && s.typed.size() < kLongestTyped) {
                s.typed.push_back(key.ch);
            }
            s.display_wake.notify();
            co_return;
        case Mode::Recording:
            break;
    }
    switch (key.kind) {
        case K::Left:
            nudge(s, gimbal, -1, 0, 0);
            co_return;
        case K::Right:
            nudge(s, gimbal, 1, 0, 0);
            co_return;
        case K::Up:
            nudge(s, gimbal, 0, 1, 0);
            co_return;
        case K::Down:
            nudge(s, gimbal, 0, -1, 0);
            co_return;
        case K::Enter:
            // Awaited, so the keys after Enter wait until the keyframe is added or refused.
            co_await add_keyframe(s, gimbal);
            co_return;
        case K::Backspace:
        case K::Delete:
            delete_last(s);
            co_return;
        case K::Escape:
        case K::CtrlC:
            quit(s, false);
            co_return;
        // Ctrl-D does nothing while recording.
        case K::CtrlD:
            co_return;
        case K::Char:
            switch (key.ch) {
                case ',':
                case '[':
                    nudge(s, gimbal, 0, 0, -1);
                    co_return;
                case '.':
                case ']':
                    nudge(s, gimbal, 0, 0, 1);
                    co_return;
                case '+':
                case '=':
                case '-':
                case '_': {
                    // + and = go up a size, - and _ go down, as in next_step. The target already
                    // aimed at stays where it is.
                    const double step = next_step(s.step, key.ch == '+' || key.ch == '=');
                    if (step != s.step) s.step = step;
                    s.say(fmt::format("step {} deg", zarvo::number_text(s.step)));
                    co_return;
                }
                case 'x':
                    delete_last(s);
                    co_return;
                case 'd':
                case 'h':
                    if (s.program.keyframes.empty()) {
                        s.say("no keyframe yet: add one with Enter");
                        co_return;
                    }
                    s.mode = Mode::Typing;
                    s.field = key.ch == 'd' ? Field::Duration : Field::Hold;
                    s.typed.clear();
                    s.say("");
                    co_return;
                case 'p':
                    if (s.program.keyframes.empty()) {
                        s.say("nothing to play: add a keyframe with Enter");
                        co_return;
                    }
                    // The mode becomes Playing at once, before move_loop starts the player, so the
                    // next keys already go to the playback's handling. The fresh Cancel keeps an
                    // earlier stop from ending this playback.
                    s.play_requested = true;
                    s.playback = zarvo::Cancel{};
                    s.mode = Mode::Playing;
                    s.playing = "from keyframe 1";
                    s.mover_wake.notify();
                    s.say("");
                    co_return;
                case 's':
                    // s saves without quitting. An empty program is reported as its error.
                    if (auto saved = save(s); !saved) {
                        s.say(saved.error().display());
                    } else {
                        s.say(fmt::format("saved {} keyframes to {}", s.program.keyframes.size(),
                                          s.path.string()));
                    }
                    co_return;
                case 'q':
                    quit(s, true);
                    co_return;
                default:
                    co_return;
            }
        default:
            co_return;
    }
}

// Reads bytes from the terminal and decodes them into keys. A lone escape byte stays pending in
// the decoder until more bytes come or kEscapeWait passes.
asio::awaitable<void> key_loop(Session& s, const zarvo::Zarvo& gimbal,
                               asio::posix::stream_descriptor& input) {
    KeyDecoder decoder;
    std::array<char, 256> buffer{};
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    while (!s.stop.is_cancelled()) {
        std::vector<Key> keys;
        if (decoder.pending()) {
            quiet.expires_after(kEscapeWait);
            // Races the next read against the quiet timer. If the timer wins, flush hands out what
            // is pending, such as the Escape key; if bytes win, they join the pending ones.
            auto first = co_await (input.async_read_some(asio::buffer(buffer), kAsTuple) ||
                                   quiet.async_wait(kAsTuple));
            if (first.index() == 1) {
                keys = decoder.flush();
            } else {
                auto [ec, n] = std::get<0>(first);
                // A read error or end of file ends the session as InputClosed.
                if (ec || n == 0) {
                    s.end(Ending::InputClosed);
                    co_return;
                }
                keys = decoder.feed(std::string_view(buffer.data(), n));
            }
        } else {
            auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer), kAsTuple);
            if (ec || n == 0) {
                s.end(Ending::InputClosed);
                co_return;
            }
            keys = decoder.feed(std::string_view(buffer.data(), n));
        }
        for (const Key& key : keys) {
            co_await on_key(s, gimbal, key);
            // Keys after one that ended the session are dropped.
            if (s.stop.is_cancelled()) co_return;
        }
        // One redraw is asked for each batch of keys.
        s.display_wake.notify();
    }
}

// Ends the session on an ending the user did not type: Ctrl-C or another signal from outside,
// or the loss of the link.
asio::awaitable<void> watch_endings(Session& s, const zarvo::Zarvo& gimbal,
                                    const zarvo::Cancel& user) {
    // Index 0 is the user's cancel and 1 the link closing. Index 2, the session's own stop, needs
    // nothing more and only lets this task finish.
    auto first = co_await (user.cancelled() || gimbal.closed() || s.stop.cancelled());
    if (first.index() == 0) s.end(Ending::Outside);
    if (first.index() == 1) {
        s.failure = zarvo::Error::disconnected();
        s.end(Ending::LinkLost);
    }
}

// Cuts short a task that does not end by itself, such as the endless draw loop or a key read still
// waiting, once the session stops, so the && in record_session can complete.
asio::awaitable<void> until_stopped(Session& s, asio::awaitable<void> task) {
    co_await (std::move(task) || s.stop.cancelled());
}

// A separate open of the terminal, so that making it non-blocking leaves the shell's own
// standard input as it was.
int open_input() {
    // Returns -1 when standard input is not a terminal or the open fails. O_NOCTTY keeps the open
    // from making it the controlling terminal, and O_CLOEXEC keeps it out of child processes.
    if (const char* name = ::ttyname(STDIN_FILENO)) {
        const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

asio::awaitable<zarvo::Result<void>> record_session(zarvo::Zarvo& gimbal, Session& s,
                                                    zarvo::Cancel user) {
    // The stream descriptor takes over the opened descriptor and closes it when it is destroyed.
    const int fd = open_input();
    if (fd < 0) co_return zarvo::fail(zarvo::Error::invalid("can't open the terminal for keys"));
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(executor, fd);
    auto raw = RawTerminal::enter();
    if (!raw) co_return zarvo::fail(zarvo::Error::invalid("can't set the terminal up for keys"));

    Display display;
    // The four tasks run together, and the && returns when all four are done; each one finishes on
    // the session's stop. A user who has already cancelled skips them.
    if (!user.is_cancelled()) {
        co_await (until_stopped(s, key_loop(s, gimbal, input)) && move_loop(s, gimbal) &&
                  until_stopped(s, draw_loop(s, gimbal, display)) &&
                  watch_endings(s, gimbal, user));
    } else {
        s.end(Ending::Outside);
    }

    // Winding down: a nudge still under way is held where the gimbal is (a playback that was
    // stopped has held already).
    if (Clock::now() < s.motion_until && gimbal.is_connected()) co_await gimbal.hold_here();

    // Quit and Discard are the endings the user typed; the other endings get an automatic save of
    // unsaved keyframes.
    const bool asked = s.ending == Ending::Quit || s.ending == Ending::Discard;
    std::optional<zarvo::Error> save_failure;
    std::string saved_note;
    // An empty program is not saved even when it counts as unsaved, for example after every
    // keyframe was deleted.
    if (!asked && s.unsaved && !s.program.keyframes.empty()) {
        // Keyframes are never lost to an ending the user did not choose.
        if (auto saved = save(s); !saved)
            save_failure = saved.error();
        else
            saved_note = fmt::format("saved {} keyframes to {}", s.program.keyframes.size(),
                                     s.path.string());
    }
    // A Quit leaves nothing unsaved, so a non-empty program is reported as saved in the file,
    // whether this quit wrote it or not.
    if (s.ending == Ending::Quit && !s.unsaved && !s.program.keyframes.empty())
        saved_note =
            fmt::format("saved {} keyframes to {}", s.program.keyframes.size(), s.path.string());
    // The last drawing shows no prompt and no message. Then the terminal is restored before the
    // notes go to standard error.
    s.mode = Mode::Recording;
    s.message = "";
    display.draw(s, gimbal);
    raw->restore();

    if (s.ending == Ending::Discard)
        output::err(fmt::format("changes to {} not saved", s.path.string()));
    if (!saved_note.empty()) output::err(saved_note);
    if (save_failure) output::err("vizizaru: " + save_failure->display());
    // A stored failure, either a lost link or a failed move, is returned before the end report.
    if (s.failure) co_return zarvo::fail(*s.failure);
    report_end(gimbal, false, asked ? "done" : "stopped");
    // Outside and InputClosed come back as cancelled after the end report; Quit and Discard return
    // success.
    if (s.ending == Ending::Outside || s.ending == Ending::InputClosed)
        co_return zarvo::fail(zarvo::Error::cancelled());
    co_return zarvo::Result<void>{};
}

zarvo::Result<void> check_settings(const command::Record& cmd) {
    // A keyframe with only pan set and the asked duration and hold, used only to test --hold.
    // --duration is tested first on its own, so its error names that flag.
    zarvo::Keyframe probe{0, std::nullopt, std::nullopt, cmd.duration, cmd.hold};
    if (auto ok = zarvo::check_move_seconds(cmd.duration); !ok)
        return zarvo::fail(zarvo::Error::invalid("--duration: " + ok.error()));
    if (auto ok = probe.check(); !ok)
        return zarvo::fail(zarvo::Error::invalid("--hold: " + ok.error()));
    // The negated comparison also refuses NaN. For example, 0 and 400 are refused, while 0.1 and
    // 360 are accepted.
    if (!std::isfinite(cmd.step) || !(cmd.step > 0) || cmd.step > kLargestStep)
        return zarvo::fail(zarvo::Error::invalid(
            fmt::format("--step is a number of degrees above 0 and at most {}, not {}",
                        zarvo::number_text(kLargestStep), zarvo::number_text(cmd.step))));
    return {};
}

// The program to add to: the file as it is, or a new program named after the file.
zarvo::Result<std::pair<zarvo::Program, bool>> starting_program(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as existing and its
    // load fails. A status error counts as no file.
    const auto status = std::filesystem::symlink_status(path, ec);
    std::optional<zarvo::Program> existing;
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
        auto loaded = zarvo::Program::load(path);
        if (!loaded) return zarvo::fail(zarvo::Error::program(std::move(loaded).error()));
        existing = std::move(*loaded);
    }
    // Refused now, not after the keyframes are taught: the save writes a new file beside it.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The directory needs write and search access for the save; the errno from access names the
    // reason when it is refused.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return zarvo::fail(zarvo::Error::invalid(fmt::format(
            "can't save {}: {}", path.string(), std::generic_category().message(errno))));
    if (existing) return std::pair{std::move(*existing), true};
    zarvo::Program fresh;
    // A new program takes the file's stem as its name: a path like shots/trip.json is named trip.
    fresh.name = path.stem().string();
    return std::pair{std::move(fresh), false};
}

}  // namespace

// Returns nullopt to let other commands through. A record command with --json, or without a
// terminal, is refused with 2.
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

// Checks the flags and the file before connecting, so a bad setting or an unwritable place is
// refused without touching the gimbal. The session lives in this frame for the whole connection,
// and the lambda's reference to it relies on that.
asio::awaitable<zarvo::Result<void>> record_command(const Cli& cli, const command::Record& cmd,
                                                    const zarvo::Cancel& cancel, Runtime& rt) {
    if (auto ok = check_settings(cmd); !ok) co_return ok;
    auto start = starting_program(cmd.program);
    if (!start) co_return zarvo::fail(start.error());
    Session session(co_await asio::this_coro::executor, cmd, std::move(start->first),
                    start->second);
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    ConnectionWork work = [&session, cancel](zarvo::Zarvo& gimbal) {
        return record_session(gimbal, session, cancel);
    };
    co_return co_await connect_and_run(cli, cancel, rt, std::move(work));
}

}  // namespace vizizaru
