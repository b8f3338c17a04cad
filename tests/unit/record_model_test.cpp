// The recorder's model without a terminal or a gimbal: key sequences in, intents and the state
// the display draws out.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys.hpp"
#include "record/model.hpp"
#include "zarvo/numbers.hpp"

namespace {

using namespace vizizaru::record;
using vizizaru::Key;
using K = Key::Kind;

// Keys as the tests spell them: one character each, or a named key.
std::vector<Key> keys(std::initializer_list<Key> list) {
    // Returns the braced list as a vector, so named keys and ch() results mix in one list that
    // press() can take.
    return list;
}
// One character key per byte of text, in order: typed("12") is the presses '1' then '2', and an
// empty text gives no keys.
std::vector<Key> typed(std::string_view text) {
    std::vector<Key> out;
    for (char c : text) out.push_back(Key::character(c));
    return out;
}
// One key of each named kind, shared by the tests; ch() below builds the character keys.
const Key kLeft{K::Left}, kRight{K::Right}, kUp{K::Up}, kDown{K::Down}, kEnter{K::Enter},
    kEsc{K::Escape}, kCtrlC{K::CtrlC}, kBackspace{K::Backspace}, kDelete{K::Delete};
Key ch(char c) {
    return Key::character(c);
}

// Keyframe fields go pan, tilt, roll, duration, hold. The defaults 5 and 0 equal the duration and
// hold model() gives new keyframes, so at(2) compares equal both to a keyframe the model adds at
// pan 2 and to one a test leaves unchanged.
zarvo::Keyframe at(double pan, double duration = 5, double hold = 0) {
    return {pan, 0.0, 0.0, duration, hold};
}

// A model with `keyframes` loaded from the file and the gimbal reporting `attitude`.
RecordModel model(std::vector<zarvo::Keyframe> keyframes = {},
                  std::optional<zarvo::Attitude> attitude = zarvo::Attitude{}, double step = 1) {
    zarvo::Program program;
    program.name = "p";
    program.keyframes = std::move(keyframes);
    // The settings are the file path, the duration and hold for new keyframes, and the nudge step,
    // in the same order the view test shows on screen.
    RecordModel m({"p.json", 5, 0, step}, std::move(program));
    // With std::nullopt no attitude is ever observed, which NudgesThatCannotAimSayWhy needs; the
    // default Attitude{} observes all zeros.
    if (attitude) m.observe(*attitude);
    return m;
}

// Every intent the keys gave, in order.
Intents press(RecordModel& m, const std::vector<Key>& sequence) {
    Intents all;
    for (const Key& k : sequence) {
        // Each key's intents are appended in key order, so a test sees both how many intents a
        // sequence gave and in what order.
        Intents some = m.handle(k);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// Adds a keyframe at `pan` as Enter and the flow's answer do.
void add_at(RecordModel& m, double pan) {
    // An ASSERT in a void helper returns only from the helper: on failure the calling test goes on
    // but is marked failed.
    ASSERT_EQ(m.handle(kEnter), Intents{intent::AddKeyframe{}});
    // The stopped attitude the flow reports back after the AddKeyframe intent; only this call adds
    // the keyframe.
    m.add_keyframe(zarvo::Attitude{pan, 0, 0});
}

// A nudge aims one step along its axis from the last target; with no target yet, it starts from
// the reported attitude rounded to tenths.
TEST(RecordModel, NudgesAimFromTheLastTargetInSteps) {
    struct Case {
        const char* name;
        double step;
        zarvo::Attitude reported;
        std::vector<Key> keys;
        std::vector<zarvo::Attitude> targets;  // of the MoveTo intents, in order
    };
    // Right and Left move pan, Up and Down tilt, ']' and '.' raise roll, '[' and ',' lower it. In
    // the second case the report 10.04, -3.26, 0.44 becomes 10, -3.3, 0.4 before the step of 1 is
    // added to pan. In the third, '+' raises the step from 1 to 2, so the second Right reaches 3,
    // and two '-' give 0.5, so Left ends at 2.5.
    const std::vector<Case> cases = {
        {"each key's axis and direction",
         1,
         {},
         keys({kRight, kUp, ch(']'), kLeft, kDown, ch('['), ch('.'), ch(',')}),
         {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}}},
        {"the first target is the attitude to tenths",
         1,
         {10.04, -3.26, 0.44},
         keys({kRight}),
         {{11, -3.3, 0.4}}},
        {"a changed step counts from the next nudge",
         1,
         {},
         keys({kRight, ch('+'), kRight, ch('-'), ch('-'), kLeft}),
         {{1, 0, 0}, {3, 0, 0}, {2.5, 0, 0}}},
        {"targets stay in tenths",
         0.1,
         {},
         keys({kUp, kUp, kUp}),
         {{0, 0.1, 0}, {0, 0.2, 0}, {0, 0.3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model({}, c.reported, c.step);
        Intents expected;
        for (const auto& t : c.targets) expected.push_back(intent::MoveTo{t});
        // Three steps of 0.1 do not sum to exactly 0.3 in a double, so the exact match shows each
        // target is rounded to tenths rather than accumulated.
        EXPECT_EQ(press(m, c.keys), expected);
        // target() holds the last aim sent, not the attitude.
        EXPECT_EQ(m.target(), c.targets.back());
        EXPECT_EQ(m.message(), "") << "a nudge that aims clears the last message";
    }
}

TEST(RecordModel, NudgesFollowTheTargetNotTheAttitudeUntilAPlaybackMovesTheGimbal) {
    auto m = model({at(0)});
    press(m, keys({kRight, kRight}));
    m.observe({1.2, 0, 0});  // still on its way
    // The base is the target 2, not the report 1.2, so one more step aims at 3.
    EXPECT_EQ(m.handle(kRight), (Intents{intent::MoveTo{{3, 0, 0}}}));

    // 'p' starts a playback of the one keyframe; its end, even a plain finish, clears the target
    // because the playback moved the gimbal.
    press(m, keys({ch('p')}));
    m.playback_ended(zarvo::player::Outcome::finished());
    EXPECT_EQ(m.target(), std::nullopt);
    // With no target left, the next nudge counts from the new report of 0 and aims at 1.
    m.observe({0, 0, 0});
    EXPECT_EQ(m.handle(kRight), (Intents{intent::MoveTo{{1, 0, 0}}}));
}

TEST(RecordModel, NudgesThatCannotAimSayWhy) {
    // Without any attitude no nudge can aim: no intents, no target, and a message asking the user
    // to wait.
    auto waiting = model({}, std::nullopt);
    EXPECT_EQ(press(waiting, keys({kRight, kUp})), Intents{});
    EXPECT_EQ(waiting.target(), std::nullopt);
    EXPECT_EQ(waiting.message(), "no attitude from the gimbal yet: wait a moment");

    // A step of 30 from pan 3270 would aim at 3300, which the model refuses; the target stays at
    // 3270 and the message names the range.
    auto edge = model({}, zarvo::Attitude{3270, 0, 0}, 30);
    EXPECT_EQ(press(edge, keys({kRight})), Intents{});
    EXPECT_EQ(edge.target(), (zarvo::Attitude{3270, 0, 0})) << "kept where it was";
    EXPECT_NE(edge.message().find("out of range"), std::string::npos) << edge.message();
    // Stepping back to 3240 is accepted and a MoveTo goes out, which also clears the refusal
    // message.
    EXPECT_EQ(edge.handle(kLeft), (Intents{intent::MoveTo{{3240, 0, 0}}}));
    EXPECT_EQ(edge.message(), "");
}

TEST(RecordModel, StepsGoThroughTheListAndStopAtItsEnds) {
    struct Case {
        double from;
        char key;
        double to;
    };
    // '+' and '=' take the next larger step in the list, '-' and '_' the next smaller. 30 is the
    // largest and 0.1 the smallest, so these stay put; from 3 the neighbours are 5 and 2. From
    // 360, which is not in the list, '-' drops to 30 and '+' keeps 360.
    for (const auto& c : {Case{1, '+', 2}, Case{1, '=', 2}, Case{1, '-', 0.5}, Case{1, '_', 0.5},
                          Case{30, '+', 30}, Case{0.1, '-', 0.1}, Case{3, '+', 5}, Case{3, '-', 2},
                          Case{360, '-', 30}, Case{360, '+', 360}}) {
        SCOPED_TRACE(std::string(1, c.key) + " from " + std::to_string(c.from));
        auto m = model({}, zarvo::Attitude{}, c.from);
        // Changing the step sends nothing to the gimbal; it only sets the step and reports it.
        EXPECT_EQ(m.handle(ch(c.key)), Intents{});
        EXPECT_EQ(m.step(), c.to);
        EXPECT_EQ(m.message(), "step " + zarvo::number_text(c.to) + " deg");
    }
}

TEST(RecordModel, EnterAddsAKeyframeWhereTheGimbalStopped) {
    auto m = model();
    // Enter only asks the flow for the stopped attitude; no keyframe exists until add_keyframe
    // answers.
    EXPECT_EQ(m.handle(kEnter), Intents{intent::AddKeyframe{}});
    EXPECT_EQ(m.message(), "adding a keyframe where the gimbal stops...");
    // Each axis is rounded to tenths (12.34 to 12.3, -5.06 to -5.1, 0.01 to 0), and the keyframe
    // takes the settings' duration 5 and hold 0.
    m.add_keyframe(zarvo::Attitude{12.34, -5.06, 0.01});
    ASSERT_EQ(m.program().keyframes.size(), 1u);
    EXPECT_EQ(m.program().keyframes[0], (zarvo::Keyframe{12.3, -5.1, 0.0, 5, 0}));
    EXPECT_TRUE(m.unsaved());
    EXPECT_EQ(m.message(), "keyframe 1 added");

    // A missing attitude or one out of range adds nothing; each says so in the message and the
    // count stays at 1.
    m.add_keyframe(std::nullopt);
    EXPECT_EQ(m.message(), "no attitude from the gimbal yet: no keyframe added");
    m.add_keyframe(zarvo::Attitude{5000, 0, 0});
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with that text.
    EXPECT_EQ(m.message().rfind("no keyframe added: ", 0), 0u) << m.message();
    EXPECT_EQ(m.program().keyframes.size(), 1u);
}

TEST(RecordModel, DeletingTakesTheLastKeyframe) {
    // x, Backspace and Delete all delete the last keyframe; each loop starts fresh with two
    // keyframes.
    for (const Key& key : {ch('x'), kBackspace, kDelete}) {
        SCOPED_TRACE(vizizaru::key_name(key));
        auto m = model({at(1), at(2)});
        EXPECT_EQ(m.handle(key), Intents{});
        EXPECT_EQ(m.program().keyframes, std::vector{at(1)});
        EXPECT_EQ(m.message(), "keyframe 2 deleted");
        EXPECT_TRUE(m.unsaved());
        // The second press deletes keyframe 1; the third finds the list empty and deletes nothing.
        m.handle(key);
        m.handle(key);
        EXPECT_EQ(m.message(), "no keyframe to delete");
    }
}

TEST(RecordModel, TypedNumbersSetTheLastKeyframesDurationOrHold) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        zarvo::Keyframe last;  // afterwards
        std::string message;
    };
    // 'd' types the last keyframe's duration and 'h' its hold; Enter parses the text and sets the
    // value only if it is a number in range. Backspace takes back the last typed character, while
    // Up and Delete are not typed, so 'd', Up, '3', Delete, Enter sets the duration to 3. A
    // duration of 30 is past the 25.5 the message names.
    const std::vector<Case> cases = {
        {"duration",
         {ch('d'), ch('2'), ch('.'), ch('5'), kEnter},
         at(2, 2.5),
         "keyframe 2 changed"},
        {"hold, with a typo taken back",
         {ch('h'), ch('1'), ch('x'), kBackspace, kEnter},
         at(2, 5, 1),
         "keyframe 2 changed"},
        {"a move time out of range",
         {ch('d'), ch('3'), ch('0'), kEnter},
         at(2),
         "keyframe 2 unchanged: a move takes 0.1 to 25.5 seconds, not 30"},
        {"not a number", {ch('h'), ch('a'), ch('b'), kEnter}, at(2), "not a number: \"ab\""},
        {"nothing typed", {ch('h'), kEnter}, at(2), "not a number: \"\""},
        {"Esc leaves it", {ch('d'), ch('1'), kEsc}, at(2), ""},
        {"Ctrl-C leaves it", {ch('d'), ch('1'), kCtrlC}, at(2), ""},
        {"other keys are not typed",
         {ch('d'), kUp, ch('3'), kDelete, kEnter},
         at(2, 3),
         "keyframe 2 changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model({at(1), at(2)});
        // Typing gives no intents at all, so Esc and Ctrl-C here only leave the field instead of
        // quitting.
        EXPECT_EQ(press(m, c.keys), Intents{});
        EXPECT_EQ(m.mode(), Mode::Recording);
        EXPECT_EQ(m.program().keyframes.back(), c.last);
        // Only the last keyframe can change; the first must still equal at(1).
        EXPECT_EQ(m.program().keyframes.front(), at(1));
        EXPECT_EQ(m.message(), c.message);
        // The program counts as unsaved exactly when a value was set.
        EXPECT_EQ(m.unsaved(), c.message == "keyframe 2 changed");
    }
}

TEST(RecordModel, TypingShowsWhatIsTypedUpToItsLongest) {
    auto m = model({at(1)});
    // 'h' enters Typing for the hold field because a keyframe exists.
    press(m, keys({ch('h')}));
    EXPECT_EQ(m.mode(), Mode::Typing);
    EXPECT_EQ(m.field(), Field::Hold);
    press(m, typed("12"));
    EXPECT_EQ(m.typed(), "12");
    // The 40 nines after "12" are cut, so the whole text is kLongestTyped characters long.
    press(m, typed(std::string(40, '9')));
    EXPECT_EQ(m.typed().size(), kLongestTyped);
    // Keys that mean something else while recording are typed.
    press(m, keys({kBackspace, kBackspace, ch('q')}));
    // Two Backspaces remove two nines and 'q' is typed as text: "12", then kLongestTyped - 4
    // nines, then "q", one character short of the longest.
    EXPECT_EQ(m.typed(), std::string("12") + std::string(kLongestTyped - 4, '9') + "q");
    EXPECT_EQ(m.mode(), Mode::Typing);

    auto empty = model();
    // Without a keyframe, 'd' and 'h' stay in Recording and only point the user to Enter.
    for (const Key& key : {ch('d'), ch('h')}) {
        EXPECT_EQ(empty.handle(key), Intents{});
        EXPECT_EQ(empty.mode(), Mode::Recording);
        EXPECT_EQ(empty.message(), "no keyframe yet: add one with Enter");
    }
}

TEST(RecordModel, QuittingAsksFirstWhenChangesAreNotSaved) {
    struct Case {
        const char* name;
        bool changed;  // a keyframe added before quitting
        std::vector<Key> keys;
        Intents intents;
        Mode mode;
    };
    const intent::End quit{RecordEnd::Quit};
    const intent::End discard{RecordEnd::Discard};
    // With nothing changed, Esc, Ctrl-C and q end at once. With changes, Esc and Ctrl-C move to
    // Confirming, where y discards, s saves and then quits, and n or any other key goes back. q
    // saves and then quits without asking, and s saves and keeps recording. Save's flag is true
    // when the save should be followed by quitting.
    const std::vector<Case> cases = {
        {"Esc with nothing changed", false, {kEsc}, {quit}, Mode::Recording},
        {"Ctrl-C with nothing changed", false, {kCtrlC}, {quit}, Mode::Recording},
        {"q with nothing changed", false, {ch('q')}, {quit}, Mode::Recording},
        {"Esc asks", true, {kEsc}, {}, Mode::Confirming},
        {"Ctrl-C asks", true, {kCtrlC}, {}, Mode::Confirming},
        {"y discards", true, {kEsc, ch('y')}, {discard}, Mode::Confirming},
        {"s saves, then quits", true, {kEsc, ch('s')}, {intent::Save{true}}, Mode::Confirming},
        {"any other key goes back", true, {kEsc, kUp}, {}, Mode::Recording},
        {"n goes back, and Esc asks again", true, {kCtrlC, ch('n'), kEsc}, {}, Mode::Confirming},
        {"q saves, then quits", true, {ch('q')}, {intent::Save{true}}, Mode::Recording},
        {"s saves and goes on", true, {ch('s')}, {intent::Save{false}}, Mode::Recording},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model();
        // add_at leaves the message "keyframe 1 added" and the program unsaved.
        if (c.changed) add_at(m, 0);
        EXPECT_EQ(press(m, c.keys), c.intents);
        EXPECT_EQ(m.mode(), c.mode);
        // Entering Confirming clears the earlier "keyframe 1 added"; the view draws the question
        // on that row.
        if (c.mode == Mode::Confirming) {
            EXPECT_EQ(m.message(), "");
        }
    }
}

TEST(RecordModel, SavesAnswerTheKeyThatAskedForThem) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        zarvo::Result<void> outcome;
        Intents then;
        std::string message;
        bool unsaved;
    };
    const auto refused = zarvo::fail(zarvo::Error::invalid("can't save p.json: Permission denied"));
    // saved() takes the Save intent the key produced and the write's result, and returns what
    // follows: End Quit when the save was meant to quit, otherwise nothing. After q the message
    // stays "keyframe 1 added", after s it reports the count, and after a confirmed s it is empty.
    // A refused write shows its error and keeps the program unsaved.
    const std::vector<Case> cases = {
        {"s", {ch('s')}, {}, {}, "saved 1 keyframes to p.json", false},
        {"s refused", {ch('s')}, refused, {}, "can't save p.json: Permission denied", true},
        {"q", {ch('q')}, {}, {intent::End{RecordEnd::Quit}}, "keyframe 1 added", false},
        {"q refused", {ch('q')}, refused, {}, "can't save p.json: Permission denied", true},
        {"s when asked", {kEsc, ch('s')}, {}, {intent::End{RecordEnd::Quit}}, "", false},
        {"s when asked, refused",
         {kEsc, ch('s')},
         refused,
         {},
         "can't save p.json: Permission denied",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model();
        add_at(m, 0);
        const Intents asked = press(m, c.keys);
        // Every sequence here asks for exactly one save.
        ASSERT_EQ(asked.size(), 1u);
        const auto* save = std::get_if<intent::Save>(&asked[0]);
        ASSERT_NE(save, nullptr);
        EXPECT_EQ(m.saved(*save, c.outcome), c.then);
        EXPECT_EQ(m.message(), c.message);
        EXPECT_EQ(m.unsaved(), c.unsaved);
        // A refused save leaves the user recording, with the keyframes.
        if (!c.outcome) {
            EXPECT_EQ(m.mode(), Mode::Recording);
        }
    }
}

TEST(RecordModel, NothingToSaveIsSaidWithoutWriting) {
    // A program loaded from the file and emptied: changed, but no file holds no keyframes.
    auto m = model({at(1)});
    // 'x' deletes the only keyframe, leaving an empty program that still differs from the file.
    press(m, keys({ch('x')}));
    ASSERT_TRUE(m.unsaved());
    for (const auto& sequence : {keys({ch('s')}), keys({ch('q')})}) {
        // Neither s nor q gives a Save intent for an empty program, and the user stays recording.
        EXPECT_EQ(press(m, sequence), Intents{});
        EXPECT_EQ(m.message(), "nothing to save: add a keyframe with Enter");
        EXPECT_EQ(m.mode(), Mode::Recording);
    }
    // Esc still asks: the emptied program may be thrown away.
    EXPECT_EQ(press(m, keys({kEsc, ch('y')})), Intents{intent::End{RecordEnd::Discard}});
}

TEST(RecordModel, APlaybackListensOnlyForItsStop) {
    auto empty = model();
    // 'p' with no keyframes starts nothing.
    EXPECT_EQ(empty.handle(ch('p')), Intents{});
    EXPECT_EQ(empty.message(), "nothing to play: add a keyframe with Enter");

    auto m = model({at(0), at(90)});
    // The delete leaves one keyframe and a message, which starting the playback then clears.
    m.handle(ch('x'));
    ASSERT_EQ(m.message(), "keyframe 2 deleted");
    EXPECT_EQ(m.handle(ch('p')), Intents{intent::Play{}});
    EXPECT_EQ(m.mode(), Mode::Playing);
    EXPECT_EQ(m.playing(), "from keyframe 1");
    EXPECT_EQ(m.message(), "");
    // While playing, nudges, Enter, q, s, x and p all give nothing and change nothing; the one
    // keyframe is still there.
    EXPECT_EQ(press(m, keys({kRight, kEnter, ch('q'), ch('s'), ch('x'), ch('p')})), Intents{});
    EXPECT_EQ(m.program().keyframes.size(), 1u);
    // Each stop key gives its own StopPlayback, so the flow can receive more than one request.
    EXPECT_EQ(press(m, keys({kEsc, kCtrlC})),
              (Intents{intent::StopPlayback{}, intent::StopPlayback{}}));
    EXPECT_EQ(m.mode(), Mode::Playing) << "until the playback says it has stopped";
}

TEST(RecordModel, APlaybacksProgressAndEndAreShown) {
    namespace player = zarvo::player;
    auto m = model({at(0), at(90)});
    m.handle(ch('p'));
    // Progress indexes keyframes from 0 and shows them from 1: Moving{0, 2, 4, ...} reads
    // "keyframe 1/2" over 4 s, and an accepted answer leaves the message empty.
    m.playback_progress(player::Moving{0, 2, 4, zarvo::MoveAck::accepted()});
    EXPECT_EQ(m.playing(), "keyframe 1/2: moving over 4 s");
    EXPECT_EQ(m.message(), "");
    // A rejected answer is shown with its code, here 3.
    m.playback_progress(player::Moving{1, 2, 2.5, zarvo::MoveAck::rejected(3)});
    EXPECT_EQ(m.playing(), "keyframe 2/2: moving over 2.5 s");
    EXPECT_EQ(m.message(), "the gimbal answered the move: rejected:3");
    m.playback_progress(player::Holding{1, 2, 0.5});
    EXPECT_EQ(m.playing(), "keyframe 2/2: holding 0.5 s");

    struct Case {
        zarvo::Result<player::Outcome> outcome;
        std::string message;
    };
    const std::vector<Case> cases = {
        {player::Outcome::finished(), "playback finished"},
        {player::Outcome::stopped(true), "playback stopped"},
        {zarvo::fail(zarvo::Error::timeout("the move")),
         "playback failed: timed out waiting for the move"},
        // The recording ends on a lost link; its end says so.
        {zarvo::fail(zarvo::Error::disconnected()), "the gimbal answered the move: unconfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto played = model({at(0)});
        played.handle(ch('p'));
        // Each case first sets a message with nudge_answered, so it shows whether the end replaces
        // it; of these cases only the disconnect keeps it.
        played.nudge_answered(zarvo::MoveAck::unconfirmed());
        ASSERT_EQ(played.message(), "the gimbal answered the move: unconfirmed");
        played.playback_ended(c.outcome);
        // Every end, failed or not, returns to Recording.
        EXPECT_EQ(played.mode(), Mode::Recording);
        EXPECT_EQ(played.message(), c.message);
    }
}

TEST(RecordModel, ClosingLeavesTheLastDisplayPlain) {
    auto m = model({at(1)});
    press(m, keys({ch('d'), ch('4')}));
    // close() is called while '4' is being typed for the duration; it leaves Typing and clears the
    // message.
    m.close();
    EXPECT_EQ(m.mode(), Mode::Recording);
    EXPECT_EQ(m.message(), "");
}

}  // namespace
