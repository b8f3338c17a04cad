/*
 * Formats keyframe programs for the terminal or as one JSON line. target_text is shared with the
 * preset listings. print_program writes either the JSON summary or a header line followed by one
 * line per keyframe.
 */
#include "program_output.hpp"

#include <fmt/format.h>

#include "output.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru {

std::string target_text(std::optional<double> pan, std::optional<double> tilt,
                        std::optional<double> roll) {
    std::string text;
    // Pairing names with pointers lets one loop skip unset axes and put ", " only between the axes
    // that are written.
    const std::pair<const char*, const std::optional<double>*> axes[] = {
        {"pan", &pan}, {"tilt", &tilt}, {"roll", &roll}};
    for (const auto& [name, value] : axes) {
        if (!*value) continue;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}", name, zarvo::fmt_num(**value));
    }
    return text;
}

void print_program(output::ReplySink& replies, const zarvo::Program& program, bool json) {
    // Computed once and used by both forms.
    const double seconds = program.total_seconds();
    if (json) {
        replies.json_line(nlohmann::json{
            {"keyframes", program.keyframes.size()},
            {"name", program.name ? nlohmann::json(*program.name) : nlohmann::json(nullptr)},
            {"ok", true},
            {"seconds", output::json_number(seconds)},
        });
        return;
    }
    // An unnamed program is called "program", for example "program: 2 keyframes, 7 s".
    replies.out(fmt::format("{}: {} keyframes, {} s", program.name.value_or("program"),
                            program.keyframes.size(), zarvo::fmt_num(seconds)));
    for (std::size_t i = 0; i < program.keyframes.size(); ++i) {
        const zarvo::Keyframe& k = program.keyframes[i];
        // The number is right-aligned in two columns, for example "   1. pan 30 over 2 s, hold 1
        // s". A keyframe with no axis set gets empty target text.
        replies.out(fmt::format("  {:>2}. {} over {} s, hold {} s", i + 1,
                                target_text(k.pan, k.tilt, k.roll), zarvo::fmt_num(k.duration),
                                zarvo::fmt_num(k.hold)));
    }
}

}  // namespace vizizaru
