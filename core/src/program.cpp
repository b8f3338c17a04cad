/*
 * Checks and loads programs. from_json parses the text with program_reader and then runs validate,
 * which requires version 1 and at least one keyframe. validate checks each keyframe in order and
 * stops at the first fault, prefixing its message with the keyframe's 1-based number.
 * total_seconds adds up the durations and holds.
 */
#include "zarvo/program.hpp"

#include <cmath>

#include <fmt/format.h>

#include "program_reader.hpp"
#include "zarvo/gimbal.hpp"
#include "zarvo/numbers.hpp"
#include "zarvo/utf8.hpp"

namespace zarvo {
namespace {

unexpected<std::string> message(std::string text) {
    return unexpected<std::string>(std::move(text));
}

unexpected<ProgramError> program_error(std::string text) {
    return unexpected<ProgramError>(ProgramError{std::move(text)});
}

}  // namespace

expected<void, std::string> Keyframe::check() const {
    const Axes axes{pan, tilt, roll};
    if (!axes.any()) return message("sets no axis (give pan, tilt or roll)");
    if (auto ok = axes.check("degrees"); !ok) return message(ok.error());
    if (auto ok = check_move_seconds(duration); !ok) return message(ok.error());
    // Negative zero passes: it compares equal to zero.
    if (!std::isfinite(hold) || hold < 0 || hold > kLongestHold)
        return message(fmt::format("hold is 0 to {} seconds, not {}", number_text(kLongestHold),
                                   number_text(hold)));
    return {};
}

expected<void, std::string> Program::validate() const {
    if (version != 1)
        return message(fmt::format("program version {} isn't supported (expected {})", version, 1));
    if (keyframes.empty()) return message("the program has no keyframes");
    for (std::size_t i = 0; i < keyframes.size(); ++i) {
        if (auto ok = keyframes[i].check(); !ok)
            return message(fmt::format("keyframe {}: {}", i + 1, ok.error()));
    }
    return {};
}

double Program::total_seconds() const {
    // -0.0 is the identity of IEEE addition (x + -0.0 is x, even for x = -0.0), so the start
    // changes no total. An empty program yields -0.0.
    double total = -0.0;
    for (const Keyframe& k : keyframes) total += k.duration + k.hold;
    return total;
}

expected<Program, ProgramError> Program::from_json(std::string_view text) {
    auto program = program_reader::read(text);
    // A parse error and a validation error both come back as a ProgramError, and only the parse
    // error carries the "invalid program JSON" prefix.
    if (!program) return program_error("invalid program JSON: " + program.error());
    if (auto ok = program->validate(); !ok) return program_error(std::move(ok.error()));
    return std::move(*program);
}

}  // namespace zarvo
