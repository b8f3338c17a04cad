// The shell's pieces that need no connection: splitting a line into words, and the queue of
// lines between the reader and the session (its bound, `stop`, the end of input).

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ble/asio.hpp"
#include "session/line_queue.hpp"
#include "session/words.hpp"

namespace {

using vizizaru::session::Input;
using vizizaru::session::Line;
using vizizaru::session::LineQueue;
using vizizaru::session::split_words;
using Words = std::vector<std::string>;

TEST(ShellWords, SplitsAsAPosixShellSplitsASimpleCommand) {
    struct Case {
        std::string line;
        Words words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"# a comment", {}},
        {"move --pan 10", {"move", "--pan", "10"}},
        {"  move   --pan\t10  ", {"move", "--pan", "10"}},
        {"play 'my shot.json'", {"play", "my shot.json"}},
        {"play \"my shot.json\"", {"play", "my shot.json"}},
        {"play my\\ shot.json", {"play", "my shot.json"}},
        {"play 'it''s'", {"play", "its"}},
        {"play \"it's\"", {"play", "it's"}},
        {"play 'a\\b'", {"play", "a\\b"}},    // no escapes in single quotes
        {"play \"a\\b\"", {"play", "a\\b"}},  // a backslash that escapes nothing stays
        {"play \"a\\\"b\\\\c\\$d\"", {"play", "a\"b\\c$d"}},
        {"play '' x", {"play", "", "x"}},
        {"play a\"b c\"d", {"play", "ab cd"}},
        {"move --pan 10 # the first", {"move", "--pan", "10"}},
        {"play a#b", {"play", "a#b"}},  // # only starts a comment at a word
        {"play '#x'", {"play", "#x"}},
        {"play $HOME *.json a|b", {"play", "$HOME", "*.json", "a|b"}},
        {"move\r", {"move"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto words = split_words(c.line);
        ASSERT_TRUE(words) << words.error();
        EXPECT_EQ(*words, c.words);
    }
}

TEST(ShellWords, ALineThatCannotBeSplitSaysWhy) {
    struct Case {
        std::string line, error;
    } cases[] = {
        {"play 'open", "a single quote is not closed"},
        {"play \"open", "a double quote is not closed"},
        {"play \"open\\\"", "a double quote is not closed"},
        {"play x\\", "the line ends with a backslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto words = split_words(c.line);
        ASSERT_FALSE(words);
        EXPECT_EQ(words.error(), c.error);
    }
}

// Words joined back into a line split into the same words, whatever they hold.
TEST(ShellWords, JoinedWordsSplitBackIntoTheSameWords) {
    const Words cases[] = {
        {},
        {"move", "--pan", "10"},
        {"play", "my shot.json"},
        {"play", "it's"},
        {"play", ""},
        {"play", "#x", "a#b"},
        {"play", "$HOME", "*.json", "a|b", "a;b", "a\\b", "\"q\""},
        {"play", "tab\there", "new\nline"},
    };
    for (const auto& words : cases) {
        const auto line = vizizaru::session::join_words(words);
        SCOPED_TRACE(line);
        auto back = split_words(line);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, words);
    }
    EXPECT_EQ(vizizaru::session::join_words({"move", "--pan", "-10.5"}), "move --pan -10.5");
}

// Takes the next input on a private executor, as the session does.
std::optional<Input> next(LineQueue& queue, const zarvo::Cancel& cancel = {}) {
    asio::io_context io;
    auto result = asio::co_spawn(io, queue.next(cancel), asio::use_future);
    io.run();
    return result.get();
}

Line line(std::uint64_t n, std::string text) {
    return Line{n, std::move(text), false};
}

TEST(ShellQueue, ReadingPausesWhileTheQueueIsFull) {
    LineQueue queue(2);
    ASSERT_TRUE(queue.push(line(1, "a")));
    ASSERT_TRUE(queue.push(line(2, "b")));
    std::atomic<bool> pushed{false};
    std::thread reader([&] { pushed = queue.push(line(3, "c")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.waiting(), 2u);
    EXPECT_EQ(next(queue)->line.number, 1u);
    reader.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(next(queue)->line.number, 2u);
    EXPECT_EQ(next(queue)->line.number, 3u);
}

// A network client never waits for room: a full queue refuses its line, a closed source or a
// shut session says it is over, and stop still acts at once when the queue is full.
TEST(ShellQueue, OfferingALineNeverWaits) {
    using vizizaru::session::Offered;
    LineQueue queue(2);
    auto from = [](std::uint64_t n, std::string text, vizizaru::session::SourceId source) {
        Line l = line(n, std::move(text));
        l.source = source;
        return l;
    };
    EXPECT_EQ(offer(queue, from(1, "move --pan 1", 1)), Offered::queued);
    EXPECT_EQ(offer(queue, from(2, "move --pan 2", 1)), Offered::queued);
    EXPECT_EQ(offer(queue, from(3, "move --pan 3", 1)), Offered::full);
    EXPECT_EQ(offer(queue, from(1, "  ", 2)), Offered::queued);  // a blank line: nothing to queue
    EXPECT_EQ(queue.waiting(), 2u);
    EXPECT_EQ(offer(queue, from(4, "stop", 1)), Offered::queued);
    auto stop = next(queue);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, Input::Kind::stop);
    EXPECT_EQ(stop->dropped.size(), 2u);
    queue.finished();
    queue.close(1);
    EXPECT_EQ(offer(queue, from(5, "attitude", 1)), Offered::over);
    EXPECT_EQ(offer(queue, from(1, "attitude", 2)), Offered::queued);
    queue.shut();
    EXPECT_EQ(offer(queue, from(2, "attitude", 2)), Offered::over);
}

TEST(ShellQueue, ShuttingReleasesAReaderThatWaitsForRoom) {
    LineQueue queue(1);
    ASSERT_TRUE(queue.push(line(1, "a")));
    std::thread reader([&] { EXPECT_FALSE(queue.push(line(2, "b"))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.shut();
    reader.join();
}

TEST(ShellQueue, StopCancelsTheRunningLineAndDropsTheWaitingOnes) {
    LineQueue queue(8);
    queue.push(line(1, "wait 10"));
    auto running = next(queue);
    ASSERT_TRUE(running);
    queue.push(line(2, "move --pan 1"));
    queue.push(line(3, "move --pan 2"));
    queue.stop(line(4, "stop"));
    queue.push(line(5, "move --pan 3"));
    queue.end();
    EXPECT_TRUE(running->cancel.is_cancelled());
    queue.finished();

    auto stop = next(queue);
    ASSERT_EQ(stop->kind, Input::Kind::stop);
    EXPECT_EQ(stop->line.number, 4u);
    ASSERT_EQ(stop->dropped.size(), 2u);
    EXPECT_EQ(stop->dropped[1].number, 3u);
    auto after = next(queue);
    EXPECT_EQ(after->line.number, 5u);
    EXPECT_FALSE(after->cancel.is_cancelled());
    queue.finished();
    EXPECT_EQ(next(queue)->kind, Input::Kind::end);
}

// Two stops typed one after the other: reported in the order read, so that the done lines'
// numbers keep increasing.
TEST(ShellQueue, StopsInARowAreReportedInTheirOrder) {
    LineQueue queue(8);
    queue.push(line(1, "speed --pan 1 --seconds 9"));
    auto running = next(queue);
    queue.stop(line(2, "stop"));
    queue.stop(line(3, "stop"));
    queue.finished();
    EXPECT_EQ(next(queue)->line.number, 2u);
    EXPECT_EQ(next(queue)->line.number, 3u);
}

TEST(ShellQueue, StopWithNothingRunningCancelsNothingLater) {
    LineQueue queue(8);
    queue.stop(line(1, "stop"));
    queue.push(line(2, "wait 1"));
    EXPECT_EQ(next(queue)->kind, Input::Kind::stop);
    EXPECT_FALSE(next(queue)->cancel.is_cancelled());
    EXPECT_EQ(queue.interrupt(), LineQueue::Interrupted::command);
    EXPECT_EQ(queue.interrupt(), LineQueue::Interrupted::again);
    queue.finished();
    EXPECT_EQ(queue.interrupt(), LineQueue::Interrupted::nothing_runs);
}

// Ctrl-C on a terminal: the running line's Cancel fires, the lines typed ahead go (the end of
// input stays), and the reader hears of each moment the queue may be idle, to prompt then.
TEST(ShellQueue, InterruptDropsTheLinesTypedAheadAndTheReaderHearsOfIdleness) {
    LineQueue queue(8);
    int idle_calls = 0;
    queue.on_idle([&] { ++idle_calls; });
    queue.push(line(1, "wait 10"));
    auto running = next(queue);
    queue.push(line(2, "move --pan 1"));
    queue.end();
    EXPECT_EQ(queue.interrupt(), LineQueue::Interrupted::command);
    EXPECT_TRUE(running->cancel.is_cancelled());
    queue.finished();
    EXPECT_FALSE(queue.idle());
    auto dropped = next(queue);
    ASSERT_EQ(dropped->kind, Input::Kind::stop);
    EXPECT_TRUE(dropped->interrupted);
    ASSERT_EQ(dropped->dropped.size(), 1u);
    EXPECT_EQ(dropped->dropped[0].number, 2u);
    EXPECT_FALSE(queue.idle()) << "a prompt would come before the report of the dropped line";
    queue.finished();
    EXPECT_EQ(next(queue)->kind, Input::Kind::end);
    EXPECT_TRUE(queue.idle());
    EXPECT_GE(idle_calls, 1);
    queue.on_idle({});
}

// At the prompt nothing runs and nothing waits: `stop` and `status` entered there take their
// turn, so that their output comes before the next prompt.
TEST(ShellReader, AtThePromptStopAndStatusTakeTheirTurn) {
    LineQueue queue(8);
    int statuses = 0;
    queue.on_status([&](const Line&) { ++statuses; });
    EXPECT_TRUE(vizizaru::session::feed(queue, line(1, "status"), true));
    EXPECT_TRUE(vizizaru::session::feed(queue, line(2, "stop"), true));
    EXPECT_EQ(statuses, 0);
    EXPECT_EQ(next(queue)->line.text, "status");
    queue.finished();
    EXPECT_EQ(next(queue)->kind, Input::Kind::line);
}

TEST(ShellQueue, TheWaitForInputEndsWithItsCancel) {
    LineQueue queue(8);
    zarvo::Cancel cancel;
    cancel.cancel();
    EXPECT_FALSE(next(queue, cancel));
}

TEST(ShellReader, StopAndStatusActAtOnceBlankLinesAreSkipped) {
    LineQueue queue(8);
    std::vector<std::uint64_t> statuses;
    queue.on_status([&](const Line& l) { statuses.push_back(l.number); });
    EXPECT_TRUE(vizizaru::session::feed(queue, line(1, "  # nothing")));
    EXPECT_TRUE(vizizaru::session::feed(queue, line(2, "status")));
    EXPECT_TRUE(vizizaru::session::feed(queue, line(3, "stop now")));  // a usage error, in turn
    EXPECT_TRUE(vizizaru::session::feed(queue, line(4, " stop  # at once")));
    EXPECT_EQ(statuses, std::vector<std::uint64_t>{2});
    auto first = next(queue);
    EXPECT_EQ(first->kind, Input::Kind::stop);
    EXPECT_EQ(first->dropped.size(), 1u);
    EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
