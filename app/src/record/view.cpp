/*
 * Builds the recorder's lines from a RecordModel and writes them as one frame that replaces the
 * one before. compose picks the lines for the terminal's height, frame adds the cursor movement
 * and the clipping and counts the lines it wrote, and draw joins the two for the terminal's
 * current size.
 */
#include "record/view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "program_output.hpp"
#include "terminal.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru::record {
namespace {

std::string attitude_text(const zarvo::Attitude& a) {
    return fmt::format("pan {}  tilt {}  roll {}", zarvo::fmt_num(a.pan), zarvo::fmt_num(a.tilt),
                       zarvo::fmt_num(a.roll));
}

std::vector<std::string> head_lines(const RecordModel& m) {
    std::vector<std::string> head;
    head.push_back(fmt::format("record {}: {} keyframes{}", m.path().string(),
                               m.program().keyframes.size(), m.unsaved() ? " (not saved)" : ""));
    head.push_back(m.attitude() ? "  attitude  " + attitude_text(*m.attitude())
                                : "  attitude  (waiting for the gimbal)");
    head.push_back(fmt::format("  target    {}", m.target() ? attitude_text(*m.target()) : "-"));
    head.push_back(fmt::format("  step {} deg   new keyframes: over {} s, hold {} s",
                               zarvo::number_text(m.step()), zarvo::number_text(m.duration()),
                               zarvo::number_text(m.hold())));
    return head;
}

// The first tail line is the mode's prompt, or the message while recording. In the other modes a
// non-empty message follows the prompt on its own line.
std::vector<std::string> tail_lines(const RecordModel& m) {
    std::vector<std::string> tail;
    switch (m.mode()) {
        case Mode::Typing:
            tail.push_back(
                fmt::format("{} of keyframe {} in seconds: {}_   (Enter sets it, Esc leaves it)",
                            m.field() == Field::Duration ? "duration" : "hold",
                            m.program().keyframes.size(), m.typed()));
            break;
        case Mode::Confirming:
            tail.push_back(
                "Changes not saved: s save and quit, y quit without saving, n keep recording");
            break;
        case Mode::Playing:
            tail.push_back("playing " + m.playing());
            break;
        case Mode::Recording:
            tail.push_back(m.message());
            break;
    }
    if (m.mode() != Mode::Recording && !m.message().empty()) tail.push_back(m.message());
    if (m.mode() == Mode::Playing) {
        tail.push_back("keys: Ctrl-C or Esc stops the playback");
    } else {
        tail.push_back(
            "keys: arrows pan/tilt  , . or [ ] roll  + - step  Enter add keyframe  x delete last");
        tail.push_back(
            "      d h duration/hold of last  p play  s save  q save and quit  Esc quit");
    }
    return tail;
}

}  // namespace

std::vector<std::string> compose(const RecordModel& model, int rows) {
    const std::vector<std::string> head = head_lines(model);
    const std::vector<std::string> tail = tail_lines(model);
    const auto& keyframes = model.program().keyframes;
    const int room =
        std::max(1, rows - 1 - static_cast<int>(head.size()) - static_cast<int>(tail.size()));
    std::vector<std::string> lines = head;
    std::size_t first = 0;
    // One row is left unused. Example: 24 rows with 4 head lines and 3 tail lines leave room for
    // 16. With 20 keyframes, first is 20 - 15 = 5, so the (5 more above) line and keyframes 6 to
    // 20 fill the 16 rows.
    if (keyframes.size() > static_cast<std::size_t>(room)) {
        first = keyframes.size() - static_cast<std::size_t>(room - 1);
        lines.push_back(fmt::format("  ({} more above)", first));
    }
    for (std::size_t i = first; i < keyframes.size(); ++i) {
        const zarvo::Keyframe& k = keyframes[i];
        lines.push_back(fmt::format("  {:>2}. {} over {} s, hold {} s", i + 1,
                                    target_text(k.pan, k.tilt, k.roll), zarvo::fmt_num(k.duration),
                                    zarvo::fmt_num(k.hold)));
    }
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

// A carriage return and an ANSI cursor-up by drawn_ rows come first, then clear to the end of the
// screen; the first frame has nothing to climb over. The clip counts bytes: at 80 columns, a line
// of 80 or more bytes is cut to 79.
std::string Display::frame(std::vector<std::string> lines, int columns) {
    std::string text;
    if (drawn_ > 0) text += fmt::format("\r\x1b[{}A", drawn_);
    text += "\x1b[J";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (line.size() >= static_cast<std::size_t>(columns))
            line.resize(static_cast<std::size_t>(std::max(columns - 1, 1)));
        text += line;
        if (i + 1 < lines.size()) text += "\n";
    }
    drawn_ = static_cast<int>(lines.size());
    return text;
}

// The size is read on every draw, so a resized terminal gets a frame of its new size. With no show
// function the frame is still built and drawn_ still advances.
void Display::draw(const RecordModel& model) {
    const TerminalSize size = terminal_size();
    const std::string text = frame(compose(model, size.rows), size.columns);
    if (show_) show_(text);
}

}  // namespace vizizaru::record
