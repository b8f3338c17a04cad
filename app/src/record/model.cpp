/*
 * Turns each key, read in the model's current mode, into changes to the program being taught and a
 * list of intents for the caller to carry out. The caller reports back through add_keyframe,
 * saved, nudge_answered and the two playback calls, and observe keeps the latest attitude. Every
 * outcome the user should see goes through say into the one message string. The angles the model
 * keeps are rounded to tenths of a degree, so sums of steps do not drift.
 */
#include "record/model.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cli.hpp"
#include "program_output.hpp"
#include "reports.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru::record {
namespace {

double tenths(double x) {
    return std::round(x * 10.0) / 10.0;
}

zarvo::Attitude to_tenths(const zarvo::Attitude& a) {
    return {tenths(a.pan), tenths(a.tilt), tenths(a.roll)};
}

}  // namespace

// Walks kSteps upward for the first larger size, or downward for the first smaller one, so a size
// that is not in the list joins it at the next size. For example, 1 up gives 2, 3 up gives 5 and 3
// down gives 2, while 30 up and 0.1 down stay where they are.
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

zarvo::Keyframe keyframe_at(const zarvo::Attitude& a, double duration, double hold) {
    return {tenths(a.pan), tenths(a.tilt), tenths(a.roll), duration, hold};
}

RecordModel::RecordModel(RecordSettings settings, zarvo::Program program)
    : settings_(std::move(settings)), program_(std::move(program)) {}

// Each mode other than Recording handles its own keys. Playing only turns Ctrl-C or Escape into a
// stop; the mode goes back to Recording through playback_ended, not here.
Intents RecordModel::handle(const Key& key) {
    switch (mode_) {
        case Mode::Playing:
            if (key.kind == Key::Kind::CtrlC || key.kind == Key::Kind::Escape)
                return {intent::StopPlayback{}};
            return {};
        case Mode::Confirming:
            return confirming_key(key);
        case Mode::Typing:
            return typing_key(key);
        case Mode::Recording:
            break;
    }
    return recording_key(key);
}

// Arrows nudge pan and tilt by one step in their direction. Enter only asks the flow for a
// keyframe and shows a waiting note until add_keyframe answers.
Intents RecordModel::recording_key(const Key& key) {
    using K = Key::Kind;
    switch (key.kind) {
        case K::Left:
            return nudge(-1, 0, 0);
        case K::Right:
            return nudge(1, 0, 0);
        case K::Up:
            return nudge(0, 1, 0);
        case K::Down:
            return nudge(0, -1, 0);
        case K::Enter:
            say("adding a keyframe where the gimbal stops...");
            return {intent::AddKeyframe{}};
        case K::Backspace:
        case K::Delete:
            delete_last();
            return {};
        // Quitting without a save asks for confirmation when there are unsaved changes and ends at
        // once otherwise.
        case K::Escape:
        case K::CtrlC:
            return quit(false);
        // Ctrl-D does nothing while recording.
        case K::CtrlD:
            return {};
        case K::Char:
            break;
    }
    switch (key.ch) {
        case ',':
        case '[':
            return nudge(0, 0, -1);
        case '.':
        case ']':
            return nudge(0, 0, 1);
        case '+':
        case '=':
        case '-':
        case '_':
            // + and = go up a size, - and _ go down. The new size applies to later nudges only;
            // the target already aimed at stays where it is.
            settings_.step = next_step(settings_.step, key.ch == '+' || key.ch == '=');
            say(fmt::format("step {} deg", zarvo::number_text(settings_.step)));
            return {};
        case 'x':
            delete_last();
            return {};
        case 'd':
        case 'h':
            // Typing edits the last keyframe, so it needs one. apply_typed relies on this, and no
            // typing key removes a keyframe.
            if (program_.keyframes.empty()) {
                say("no keyframe yet: add one with Enter");
                return {};
            }
            mode_ = Mode::Typing;
            field_ = key.ch == 'd' ? Field::Duration : Field::Hold;
            typed_.clear();
            say("");
            return {};
        case 'p':
            if (program_.keyframes.empty()) {
                say("nothing to play: add a keyframe with Enter");
                return {};
            }
            // The mode becomes Playing here, before the flow starts the playback, so the keys that
            // follow are already read as playback keys.
            mode_ = Mode::Playing;
            playing_ = "from keyframe 1";
            say("");
            return {intent::Play{}};
        case 's':
            return save(false);
        case 'q':
            return quit(true);
        default:
            return {};
    }
}

// Only Enter, Escape and Ctrl-C leave Typing. The typed text is capped at kLongestTyped characters
// and is parsed only when Enter comes.
Intents RecordModel::typing_key(const Key& key) {
    switch (key.kind) {
        case Key::Kind::Enter:
            apply_typed();
            break;
        case Key::Kind::Escape:
        case Key::Kind::CtrlC:
            mode_ = Mode::Recording;
            say("");
            break;
        case Key::Kind::Backspace:
            if (!typed_.empty()) typed_.pop_back();
            break;
        case Key::Kind::Char:
            if (typed_.size() < kLongestTyped) typed_.push_back(key.ch);
            break;
        default:
            break;
    }
    return {};
}

// Confirming is reached only with unsaved changes. s asks for a save that ends the recording once
// it works, y ends without saving, and any other key goes back to recording.
Intents RecordModel::confirming_key(const Key& key) {
    if (key.is('s')) return quit(true);
    if (key.is('y')) return {intent::End{RecordEnd::Discard}};
    mode_ = Mode::Recording;
    say("");
    return {};
}

// The first nudge starts from the reported attitude rounded to tenths. Later nudges build on the
// previous target rather than on the attitude, so quick presses add up even while the gimbal lags.
// A target that the axis check refuses leaves the old target in place. Example: target pan 10 with
// step 0.5, Left gives pan 9.5 and a MoveTo to it.
Intents RecordModel::nudge(double pan, double tilt, double roll) {
    if (!target_) {
        if (!attitude_) {
            say("no attitude from the gimbal yet: wait a moment");
            return {};
        }
        target_ = to_tenths(*attitude_);
    }
    const double step = settings_.step;
    const zarvo::Attitude next{target_->pan + pan * step, target_->tilt + tilt * step,
                               target_->roll + roll * step};
    if (auto ok = zarvo::Axes{next.pan, next.tilt, next.roll}.check("degrees"); !ok) {
        say(ok.error());
        return {};
    }
    target_ = to_tenths(next);
    message_.clear();
    return {intent::MoveTo{*target_}};
}

// An empty program is never saved. The mode drops back to Recording, so a save asked from
// Confirming, for example after every keyframe was deleted, does not leave the prompt up.
Intents RecordModel::save(bool then_quit) {
    if (program_.keyframes.empty()) {
        mode_ = Mode::Recording;
        say("nothing to save: add a keyframe with Enter");
        return {};
    }
    return {intent::Save{then_quit}};
}

// On success the changes count as saved. A save meant to end the recording becomes an End;
// otherwise the note names the count and the path.
Intents RecordModel::saved(const intent::Save& save, const zarvo::Result<void>& outcome) {
    if (!outcome) {
        // Quitting waits for a save that works; recording goes on meanwhile.
        mode_ = Mode::Recording;
        say(outcome.error().display());
        return {};
    }
    unsaved_ = false;
    if (save.then_quit) return {intent::End{RecordEnd::Quit}};
    say(fmt::format("saved {} keyframes to {}", program_.keyframes.size(), path().string()));
    return {};
}

// With nothing unsaved, both ways end at once. save_first goes through save(true), so the End
// comes later from saved, once the file is written.
Intents RecordModel::quit(bool save_first) {
    if (unsaved_) {
        if (save_first) return save(true);
        mode_ = Mode::Confirming;
        say("");
        return {};
    }
    return {intent::End{RecordEnd::Quit}};
}

// where is the attitude the flow read after the gimbal stopped. If it is empty, or the keyframe's
// check refuses the result, the program is left as it was.
void RecordModel::add_keyframe(const std::optional<zarvo::Attitude>& where) {
    if (!where) {
        say("no attitude from the gimbal yet: no keyframe added");
        return;
    }
    const zarvo::Keyframe k = keyframe_at(*where, settings_.duration, settings_.hold);
    if (auto ok = k.check(); !ok) {
        say("no keyframe added: " + ok.error());
        return;
    }
    program_.keyframes.push_back(k);
    unsaved_ = true;
    say(fmt::format("keyframe {} added", program_.keyframes.size()));
}

// The mode goes back to Recording first, so every outcome, a bad number included, leaves Typing.
// The new value is tried on a copy of the last keyframe and kept only if that keyframe's check
// passes.
void RecordModel::apply_typed() {
    mode_ = Mode::Recording;
    const auto value = parse_number(typed_);
    if (!value) {
        say(fmt::format("not a number: \"{}\"", typed_));
        return;
    }
    zarvo::Keyframe k = program_.keyframes.back();
    (field_ == Field::Duration ? k.duration : k.hold) = *value;
    if (auto ok = k.check(); !ok) {
        say(fmt::format("keyframe {} unchanged: {}", program_.keyframes.size(), ok.error()));
        return;
    }
    program_.keyframes.back() = k;
    unsaved_ = true;
    say(fmt::format("keyframe {} changed", program_.keyframes.size()));
}

// The message counts from one and is built after the removal: with three keyframes it says
// keyframe 3 deleted.
void RecordModel::delete_last() {
    if (program_.keyframes.empty()) {
        say("no keyframe to delete");
        return;
    }
    program_.keyframes.pop_back();
    unsaved_ = true;
    say(fmt::format("keyframe {} deleted", program_.keyframes.size() + 1));
}

// Only a move the gimbal did not accept gets a message; an accepted nudge leaves the message as it
// was.
void RecordModel::nudge_answered(const zarvo::MoveAck& ack) {
    if (ack.kind != zarvo::MoveAck::Kind::Accepted)
        say(fmt::format("the gimbal answered the move: {}", ack_name(ack)));
}

// Indexes arrive from zero and are shown from one: index 0 of 4 reads keyframe 1/4. Any progress
// that is not Moving is taken as Holding.
void RecordModel::playback_progress(const zarvo::player::Progress& progress) {
    if (const auto* m = std::get_if<zarvo::player::Moving>(&progress)) {
        playing_ = fmt::format("keyframe {}/{}: moving over {} s", m->index + 1, m->total,
                               zarvo::fmt_num(m->duration));
        if (m->ack.kind != zarvo::MoveAck::Kind::Accepted)
            say(fmt::format("the gimbal answered the move: {}", ack_name(m->ack)));
        return;
    }
    const auto& h = std::get<zarvo::player::Holding>(progress);
    playing_ =
        fmt::format("keyframe {}/{}: holding {} s", h.index + 1, h.total, zarvo::fmt_num(h.hold));
}

// Every end of a playback, whether it finished, was stopped or failed, puts the keys back to
// Recording.
void RecordModel::playback_ended(const zarvo::Result<zarvo::player::Outcome>& outcome) {
    mode_ = Mode::Recording;
    // The gimbal is wherever the playback left it: the next nudge starts from there.
    target_.reset();
    if (!outcome) {
        // A lost link ends the recording; its report says so.
        if (!outcome.error().is(zarvo::Error::Kind::Disconnected))
            say("playback failed: " + outcome.error().display());
        return;
    }
    say(outcome->kind == zarvo::player::Outcome::Kind::Finished ? "playback finished"
                                                                : "playback stopped");
}

// Leaves the model in Recording with no message, so a last drawing shows neither a prompt nor a
// stale note.
void RecordModel::close() {
    mode_ = Mode::Recording;
    message_.clear();
}

}  // namespace vizizaru::record
