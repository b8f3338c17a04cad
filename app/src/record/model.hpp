#pragma once
// The recorder's model: what the keys do to the program being taught, with no terminal and no
// gimbal behind it. Keys and the gimbal's news go in; the state the display draws and the
// intents the flow carries out come out.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "keys.hpp"
#include "zarvo/error.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/link.hpp"
#include "zarvo/player.hpp"
#include "zarvo/program.hpp"

namespace vizizaru::record {

// The step sizes that + and - go through, in degrees.
inline constexpr std::array<double, 7> kSteps{0.1, 0.5, 1, 2, 5, 10, 30};
// The longest number typed for a duration or a hold.
inline constexpr std::size_t kLongestTyped = 24;

// The size after `step` in the direction asked; the same size at either end.
double next_step(double step, bool up);

// The keyframe that Enter adds where the gimbal stands: angles to tenths of a degree.
zarvo::Keyframe keyframe_at(const zarvo::Attitude& a, double duration, double hold);

enum class Mode {
    Recording,   // keys point the gimbal and edit the program
    Typing,      // a number for the last keyframe's duration or hold
    Confirming,  // quitting with unsaved changes: save, discard or go back
    Playing,     // the program plays; only its stop is listened to
};
enum class Field { Duration, Hold };

// How a recording ended: as the user asked (with the changes saved, or discarded), or by
// something the user did not ask for.
enum class RecordEnd { Quit, Discard, Outside, InputClosed, LinkLost, Failed };

// What the model asks of the flow, in the order given.
namespace intent {
// Point the gimbal at `target`; a later target replaces one not yet sent.
struct MoveTo {
    zarvo::Attitude target;
    bool operator==(const MoveTo&) const = default;
};
// Wait until the gimbal stands still, then hand its attitude to `RecordModel::add_keyframe`
// before the next key.
struct AddKeyframe {
    bool operator==(const AddKeyframe&) const = default;
};
// Write the program to the file, then hand the outcome to `RecordModel::saved`.
struct Save {
    bool then_quit = false;
    bool operator==(const Save&) const = default;
};
// Play the program from its first keyframe; report through `playback_progress` and
// `playback_ended`.
struct Play {
    bool operator==(const Play&) const = default;
};
struct StopPlayback {
    bool operator==(const StopPlayback&) const = default;
};
// The recording is over (Quit or Discard).
struct End {
    RecordEnd how = RecordEnd::Quit;
    bool operator==(const End&) const = default;
};
}  // namespace intent

using Intent = std::variant<intent::MoveTo, intent::AddKeyframe, intent::Save, intent::Play,
                            intent::StopPlayback, intent::End>;
using Intents = std::vector<Intent>;

// The settings the recorder starts with.
struct RecordSettings {
    std::filesystem::path path;  // where the program is saved
    double duration = 5;         // of each new keyframe, seconds
    double hold = 0;             // of each new keyframe, seconds
    double step = 1;             // of each nudge, degrees
};

class RecordModel {
  public:
    RecordModel(RecordSettings settings, zarvo::Program program);

    // One key; a key meaningless in the current mode changes nothing.
    Intents handle(const Key& key);

    // The gimbal's latest reported attitude: what the display shows and where the first
    // nudge starts from.
    void observe(const zarvo::Attitude& attitude) { attitude_ = attitude; }

    // The answers to the intents.
    void add_keyframe(const std::optional<zarvo::Attitude>& where);
    Intents saved(const intent::Save& save, const zarvo::Result<void>& outcome);
    void nudge_answered(const zarvo::MoveAck& ack);
    void playback_progress(const zarvo::player::Progress& progress);
    void playback_ended(const zarvo::Result<zarvo::player::Outcome>& outcome);

    // The state the display shows once the recording is over.
    void close();

    const std::filesystem::path& path() const { return settings_.path; }
    const zarvo::Program& program() const { return program_; }
    bool unsaved() const { return unsaved_; }
    double step() const { return settings_.step; }
    double duration() const { return settings_.duration; }
    double hold() const { return settings_.hold; }
    const std::optional<zarvo::Attitude>& attitude() const { return attitude_; }
    // Where the nudges aim; empty until the first nudge takes it from the attitude.
    const std::optional<zarvo::Attitude>& target() const { return target_; }
    Mode mode() const { return mode_; }
    Field field() const { return field_; }
    const std::string& typed() const { return typed_; }
    const std::string& message() const { return message_; }
    // What the playback is doing, while it plays.
    const std::string& playing() const { return playing_; }

  private:
    Intents recording_key(const Key& key);
    Intents typing_key(const Key& key);
    Intents confirming_key(const Key& key);
    Intents nudge(double pan, double tilt, double roll);
    Intents save(bool then_quit);
    Intents quit(bool save_first);
    void apply_typed();
    void delete_last();
    void say(std::string text) { message_ = std::move(text); }

    RecordSettings settings_;
    zarvo::Program program_;
    bool unsaved_ = false;
    std::optional<zarvo::Attitude> attitude_;
    std::optional<zarvo::Attitude> target_;
    Mode mode_ = Mode::Recording;
    Field field_ = Field::Duration;
    std::string typed_;
    std::string message_;
    std::string playing_;
};

}  // namespace vizizaru::record
