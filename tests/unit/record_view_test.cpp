// The recorder's display drawn from the model: its lines in each mode, the keyframe list in the
// rows left, and the text that redraws it in place.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/view.hpp"

namespace {

using namespace vizizaru::record;
using vizizaru::Key;

using Lines = std::vector<std::string>;

// The two key help lines end the display while recording and while confirming; playing shows its
// own single key line.
const std::string kKeys1 =
    "keys: arrows pan/tilt  , . or [ ] roll  + - step  Enter add keyframe  x delete last";
const std::string kKeys2 =
    "      d h duration/hold of last  p play  s save  q save and quit  Esc quit";

// Keyframe i sits at pan i with no tilt, roll -1.5, over 2 s and holding 0.5, and its list line
// leaves out the missing tilt. The settings give new keyframes 2.5 s and a hold of 0, and a step
// of 0.5.
RecordModel model(std::size_t keyframes) {
    zarvo::Program program;
    for (std::size_t i = 0; i < keyframes; ++i)
        program.keyframes.push_back({static_cast<double>(i), std::nullopt, -1.5, 2, 0.5});
    return RecordModel({"dir/shot.json", 2.5, 0, 0.5}, std::move(program));
}

TEST(RecordView, ShowsTheStateOfEachMode) {
    auto m = model(1);
    EXPECT_EQ(compose(m, 24),
              (Lines{"record dir/shot.json: 1 keyframes", "  attitude  (waiting for the gimbal)",
                     "  target    -", "  step 0.5 deg   new keyframes: over 2.5 s, hold 0 s",
                     "   1. pan 0, roll -1.5 over 2 s, hold 0.5 s", "", kKeys1, kKeys2}));

    // Right steps pan from 12.5 by 0.5 to 13; 'h' and '7' then start typing the hold, and the
    // typed line takes the message row with a cursor mark after the text.
    m.observe({12.5, -3, 0});
    m.handle(Key{Key::Kind::Right});
    m.handle(Key::character('h'));
    m.handle(Key::character('7'));
    auto typing = compose(m, 24);
    EXPECT_EQ(typing[1], "  attitude  pan 12.5  tilt -3  roll 0");
    EXPECT_EQ(typing[2], "  target    pan 13  tilt -3  roll 0");
    EXPECT_EQ(typing[5], "hold of keyframe 1 in seconds: 7_   (Enter sets it, Esc leaves it)");

    m.handle(Key{Key::Kind::Enter});
    m.handle(Key::character('q'));  // not saved yet: a save is asked for first
    auto recording = compose(m, 24);
    EXPECT_EQ(recording[0], "record dir/shot.json: 1 keyframes (not saved)");
    EXPECT_EQ(recording[5], "keyframe 1 changed");

    // Esc with changes asks; the question fills the message row, above the key lines.
    m.handle(Key{Key::Kind::Escape});
    auto confirming = compose(m, 24);
    EXPECT_EQ(Lines(confirming.begin() + 5, confirming.end()),
              (Lines{"Changes not saved: s save and quit, y quit without saving, n keep recording",
                     kKeys1, kKeys2}));

    // n goes back to recording and p starts playing; the playing line, the gimbal's answer and the
    // stop hint replace the lower rows.
    m.handle(Key::character('n'));
    m.handle(Key::character('p'));
    m.nudge_answered(zarvo::MoveAck::rejected(2));
    auto playing = compose(m, 24);
    EXPECT_EQ(Lines(playing.begin() + 5, playing.end()),
              (Lines{"playing from keyframe 1", "the gimbal answered the move: rejected:2",
                     "keys: Ctrl-C or Esc stops the playback"}));
}

TEST(RecordView, TheLatestKeyframesTakeTheRowsLeft) {
    struct Case {
        std::size_t keyframes;
        int rows;
        std::vector<std::string> list;  // the lines between the head and the tail
    };
    // The head takes 4 rows and the tail 3, and with 11 rows three list rows fit. When the list
    // does not fit, its first row counts the keyframes above and the rest show the latest ones;
    // with 2 rows only the count is left, and an empty program draws no list.
    const std::vector<Case> cases = {
        {3, 11, {"   1. pan 0", "   2. pan 1", "   3. pan 2"}},
        {4, 11, {"  (2 more above)", "   3. pan 2", "   4. pan 3"}},
        {12, 11, {"  (10 more above)", "  11. pan 10", "  12. pan 11"}},
        {5, 2, {"  (5 more above)"}},
        {0, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keyframes << " keyframes, " << c.rows << " rows");
        const auto lines = compose(model(c.keyframes), c.rows);
        ASSERT_EQ(lines.size(), 4 + c.list.size() + 3);
        for (std::size_t i = 0; i < c.list.size(); ++i)
            EXPECT_EQ(lines[4 + i].substr(0, c.list[i].size()), c.list[i]);
    }
}

TEST(RecordView, EachFrameReplacesThePreviousOneInPlace) {
    Display display;
    // The first frame erases from the cursor to the end of the screen (ESC [ J) and writes the
    // lines joined by newlines, with none after the last.
    EXPECT_EQ(display.frame({"one", "two"}, 80), "\x1b[Jone\ntwo");
    // Each later frame returns to the line's start and moves the cursor up as many lines as the
    // previous frame had, ESC [ 2 A after two lines, before erasing.
    EXPECT_EQ(display.frame({"a", "b", "c"}, 80), "\r\x1b[2A\x1b[Ja\nb\nc");
    // A line as wide as the terminal would wrap: it is cut one column short.
    EXPECT_EQ(display.frame({"abcdef", "abcde", "abcd"}, 5), "\r\x1b[3A\x1b[Jabcd\nabcd\nabcd");
    // Even at width 1 one character is kept, and the move up counts the three lines of the
    // previous frame.
    EXPECT_EQ(display.frame({"abc"}, 1), "\r\x1b[3A\x1b[Ja");
}

}  // namespace
