/*
 * Checks that KeyDecoder turns raw terminal bytes into Key values, both when a whole input arrives
 * at once and when it is cut anywhere across feed calls. feed returns the keys completed so far
 * and keeps an unfinished escape sequence buffered, which pending reports. flush ends that buffer
 * once input goes quiet: a bare ESC becomes Escape, and a cut-off sequence yields nothing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys.hpp"

namespace {

using vizizaru::Key;
using vizizaru::KeyDecoder;
using K = Key::Kind;

// Turns a braced list into a vector, so that each case row can write its expected keys inline as a
// mix of {K::...} and Key::character values.
std::vector<Key> keys(std::initializer_list<Key> list) {
    return list;
}

// One input fed in a single call, the keys it must decode to, and a name printed when it fails.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> expected;
};

TEST(KeyDecoder, DecodesWholeInput) {
    // Unknown sequences are dropped whole, whether CSI with parameters (\x1b[15;5~) or SS3
    // (\x1bOP), so only the two 'x' bytes survive. In "escape twice", the second ESC ends the
    // first as a lone Escape before \x1b[A decodes as Up.
    const std::vector<Case> cases = {
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", keys({{K::Up}, {K::Down}, {K::Right}, {K::Left}})},
        {"application-mode arrows", "\x1bOA\x1bOD", keys({{K::Up}, {K::Left}})},
        {"arrow with a modifier", "\x1b[1;2C", keys({{K::Right}})},
        {"enter as CR or LF", "\r\n", keys({{K::Enter}, {K::Enter}})},
        {"backspace both ways", "\x7f\b", keys({{K::Backspace}, {K::Backspace}})},
        {"delete", "\x1b[3~", keys({{K::Delete}})},
        {"ctrl-c and ctrl-d", "\x03\x04", keys({{K::CtrlC}, {K::CtrlD}})},
        {"characters", "q+-,",
         keys(
             {Key::character('q'), Key::character('+'), Key::character('-'), Key::character(',')})},
        {"unknown sequences dropped", "\x1b[5~\x1b[15;5~x\x1bOPx",
         keys({Key::character('x'), Key::character('x')})},
        {"other control bytes and non-ASCII dropped",
         "\x01\x1a\xc3\xa9"
         "a",
         keys({Key::character('a')})},
        {"escape before another key", "\x1bq", keys({{K::Escape}, Key::character('q')})},
        {"escape twice", "\x1b\x1b[A", keys({{K::Escape}, {K::Up}})},
    };
    // Each case gets a fresh decoder, so no buffered bytes carry over from another case. The
    // pending check proves that every input here ends on a key boundary.
    for (const auto& c : cases) {
        KeyDecoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.expected) << c.name;
        EXPECT_FALSE(decoder.pending()) << c.name;
    }
}

TEST(KeyDecoder, SequencesSplitAcrossReadsComeOutWhole) {
    const std::string bytes = "a\x1b[1;5Db\x1bOCc";
    const std::vector<Key> expected = {
        Key::character('a'), {K::Left}, Key::character('b'), {K::Right}, Key::character('c')};
    // Every way of cutting the input in two gives the same keys.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        // cut runs from 0 to size inclusive, so an empty first or second half is tried as well.
        // For example, cut 2 leaves "a\x1b" in the first feed: 'a' comes out and the ESC stays
        // buffered until the second feed completes Left.
        KeyDecoder decoder;
        auto got = decoder.feed(bytes.substr(0, cut));
        auto rest = decoder.feed(bytes.substr(cut));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, expected) << "cut at " << cut;
    }
    // And byte by byte.
    KeyDecoder decoder;
    std::vector<Key> got;
    for (char c : bytes) {
        // One byte per feed is the worst case: every escape sequence sits buffered across several
        // calls before its key comes out.
        auto some = decoder.feed(std::string(1, c));
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got, expected);
}

// ESC alone cannot be told from the start of a sequence until no more bytes come, so feed holds it
// back and only flush gives the Escape.
TEST(KeyDecoder, LoneEscapeWaitsForQuiet) {
    KeyDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.flush(), keys({{K::Escape}}));
    EXPECT_FALSE(decoder.pending());
    // After a flush the buffer is empty, so a second flush has nothing to give.
    EXPECT_TRUE(decoder.flush().empty());

    // A sequence cut off by quiet is dropped, not taken for Escape and a '['.
    EXPECT_TRUE(decoder.feed("\x1b[1;").empty());
    // Flushing a cut-off sequence discards it. The next feed then starts clean, as the plain 'x'
    // shows.
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(decoder.feed("x"), keys({Key::character('x')}));
}

TEST(KeyDecoder, EscapeInsideAnUnfinishedSequenceStartsAgain) {
    KeyDecoder decoder;
    // "\x1b[1" is abandoned when the next ESC arrives. No Escape key and no characters come out of
    // it, only the Up from the sequence that follows.
    EXPECT_EQ(decoder.feed("\x1b[1\x1b[A"), keys({{K::Up}}));
}

}  // namespace
