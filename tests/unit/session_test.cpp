// The session engine with two sources on one simulated gimbal: each source gets the replies to
// its own lines, and a stop from either acts on the session as a whole.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "ble/asio.hpp"
#include "session/engine.hpp"
#include "sim_support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vizizaru::session::Engine;
using vizizaru::session::Input;
using vizizaru::session::Line;
using vizizaru::session::SourceHandle;
using vizizaru::session::Step;

// What one source was told.
class Recorder final : public vizizaru::output::ReplySink {
  public:
    void out(std::string_view line) override {
        std::lock_guard g(lock_);
        out_.emplace_back(line);
    }
    void err(std::string_view line) override {
        std::lock_guard g(lock_);
        err_.emplace_back(line);
    }
    std::vector<std::string> out_lines() const {
        std::lock_guard g(lock_);
        return out_;
    }
    std::vector<std::string> err_lines() const {
        std::lock_guard g(lock_);
        return err_;
    }
    std::vector<json> objects() const {
        std::vector<json> all;
        for (const auto& line : out_lines()) all.push_back(json::parse(line));
        return all;
    }
    void clear() {
        std::lock_guard g(lock_);
        out_.clear();
        err_.clear();
    }
    std::vector<json> done() const {
        std::vector<json> lines;
        for (auto& o : objects())
            if (o.is_object() && o.contains("done")) lines.push_back(o);
        return lines;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> out_, err_;
};

json ok(const std::string& name, int line) {
    return json{{"done", name}, {"line", line}, {"ok", true}};
}

json failed(const std::string& name, int line, const std::string& error) {
    return json{{"done", name}, {"error", error}, {"line", line}, {"ok", false}};
}

// Two sources, A and B, on an engine connected (announced to A) to a simulated gimbal. The
// engine runs on the test's thread, the link's tasks on workers.
class TwoSources : public ::testing::Test {
  protected:
    void start(bool json_lines) {
        cli.simulate = true;
        cli.json = json_lines;
        engine.emplace(cli, rt, vizizaru::ScanSetup{simtest::world(""), std::chrono::seconds(10)},
                       io.get_executor());
        a.emplace(engine->open_source(a_replies));
        b.emplace(engine->open_source(b_replies));
    }

    void TearDown() override { finish(); }

    // Closes the sources and the engine, for another start().
    void finish() {
        a.reset();
        b.reset();
        if (engine) drive([&]() -> asio::awaitable<void> { co_await engine->close(); });
        engine.reset();
        a_replies.clear();
        b_replies.clear();
        connected = false;
    }

    // Runs `body` on the engine's executor (the test's thread), connected first.
    void run(std::function<asio::awaitable<void>()> body) {
        drive([&]() -> asio::awaitable<void> {
            if (!connected) {
                auto up = co_await engine->connect(a_replies, never);
                simtest::require(up.has_value(), "connect");
                connected = true;
            }
            co_await body();
        });
    }

    // A body that has not ended within a minute fails the test.
    void drive(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
            io.stop();
        });
        io.restart();
        io.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(done) << "the test body did not finish in time";
        if (failure) std::rethrow_exception(failure);
    }

    asio::awaitable<std::vector<Step>> steps(int n) {
        std::vector<Step> taken;
        while (static_cast<int>(taken.size()) < n) {
            auto step = co_await engine->step(never);
            simtest::require(step.has_value(), "a step");
            taken.push_back(std::move(*step));
        }
        co_return taken;
    }

    // Waits until `ready` holds, between the engine's steps.
    static asio::awaitable<void> until(std::function<bool()> ready) {
        while (!ready()) co_await simtest::sleep(5ms);
    }

    bool running_from(const SourceHandle& source) const {
        auto running = engine->status().running;
        return running && running->source == source.id();
    }

    static Line line(std::uint64_t number, std::string text) {
        return Line{number, std::move(text)};
    }

    asio::io_context io;
    asio::thread_pool workers{2};
    vizizaru::Runtime rt{workers.get_executor(), nullptr};
    vizizaru::Cli cli;
    zarvo::Cancel never;
    std::optional<Engine> engine;
    Recorder a_replies, b_replies;
    std::optional<SourceHandle> a, b;
    bool connected = false;
};

TEST_F(TwoSources, ACommandsOutputGoesToItsSourceOnly) {
    start(true);
    ASSERT_TRUE(a->submit(line(1, "telemetry --seconds 0.3")));
    ASSERT_TRUE(b->submit(line(1, "attitude")));
    run([&]() -> asio::awaitable<void> { co_await steps(2); });

    const auto a_objects = a_replies.objects();
    ASSERT_GE(a_objects.size(), 3u);
    EXPECT_EQ(a_objects.front().at("event"), "connected");
    EXPECT_TRUE(a_objects.at(1).contains("t")) << a_objects.at(1);  // a telemetry line
    EXPECT_EQ(a_replies.done(), std::vector<json>{ok("telemetry", 1)});

    const auto b_objects = b_replies.objects();
    ASSERT_EQ(b_objects.size(), 2u);
    EXPECT_TRUE(b_objects[0].contains("attitude"));
    EXPECT_EQ(b_objects[1], ok("attitude", 1));
    for (const auto& o : a_objects) EXPECT_FALSE(o.contains("attitude")) << o;
}

// B's stop ends A's wait at once (the run's limit is far shorter than the wait), and each hears
// of its own line.
TEST_F(TwoSources, AStopFromOneSourceEndsTheOtherSourcesCommand) {
    start(true);
    ASSERT_TRUE(a->submit(line(1, "wait 600")));
    std::vector<Step> taken;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await until([&] { return running_from(*a); });
                b->stop(7);
            },
            asio::detached);
        taken = co_await steps(2);
    });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].kind, Input::Kind::line);
    EXPECT_EQ(taken[0].line.source, a->id());
    EXPECT_TRUE(taken[0].result.ok);
    EXPECT_EQ(taken[1].kind, Input::Kind::stop);
    EXPECT_EQ(taken[1].line.source, b->id());
    EXPECT_EQ(a_replies.done(), std::vector<json>{ok("wait", 1)});
    EXPECT_EQ(b_replies.done(), std::vector<json>{ok("stop", 7)});
}

// The lines a stop drops are reported to the sources that sent them: with --json a done line
// each, otherwise one line with their number.
TEST_F(TwoSources, DroppedLinesAreReportedToTheirOwnSources) {
    for (const bool json_lines : {true, false}) {
        SCOPED_TRACE(json_lines ? "json" : "text");
        start(json_lines);
        ASSERT_TRUE(a->submit(line(1, "wait 600")));
        run([&]() -> asio::awaitable<void> {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    co_await until([&] { return running_from(*a); });
                    a->submit(line(2, "move --pan 1"));
                    b->submit(line(1, "attitude"));
                    b->submit(line(2, "hold"));
                    b->submit(line(3, "stop"));
                },
                asio::detached);
            co_await steps(2);
        });
        if (json_lines) {
            EXPECT_EQ(a_replies.done(), (std::vector<json>{
                                            ok("wait", 1),
                                            failed("move", 2, "not run: stop on line 3"),
                                        }));
            EXPECT_EQ(b_replies.done(), (std::vector<json>{
                                            failed("attitude", 1, "not run: stop on line 3"),
                                            failed("hold", 2, "not run: stop on line 3"),
                                            ok("stop", 3),
                                        }));
        } else {
            // A's first line is the announcement of the connection.
            EXPECT_EQ(a_replies.err_lines().back(), "stop: 1 waiting line dropped");
            EXPECT_EQ(b_replies.err_lines(),
                      (std::vector<std::string>{"stop: 2 waiting lines dropped"}));
            EXPECT_TRUE(b_replies.out_lines().empty());
        }
        finish();
    }
}

// While A's command runs, B asks for the status and reads the attitude: both answer at once.
TEST_F(TwoSources, StatusAndAttitudeAnswerWhileACommandRuns) {
    start(true);
    ASSERT_TRUE(a->submit(line(1, "wait 600")));
    std::optional<vizizaru::session::Status> status;
    std::optional<zarvo::Reading> reading;
    bool a_idle = true, b_idle = false;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await until([&] { return running_from(*a); });
                a_idle = a->idle();
                b_idle = b->idle();
                b->submit(line(4, "status"));
                co_await until([&] { return !b_replies.done().empty(); });
                status = engine->status();
                co_await until([&] { return engine->attitude().has_value(); });
                reading = engine->attitude();
                b->stop(5);
            },
            asio::detached);
        co_await steps(2);
    });
    EXPECT_FALSE(a_idle);
    EXPECT_TRUE(b_idle);
    const auto b_objects = b_replies.objects();
    ASSERT_GE(b_objects.size(), 2u);
    EXPECT_EQ(b_objects[0].at("running"), (json{{"command", "wait"}, {"line", 1}}));
    EXPECT_EQ(b_objects[0].at("connected"), true);
    EXPECT_EQ(b_objects[1], ok("status", 4));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->connected);
    ASSERT_TRUE(status->running);
    EXPECT_EQ(status->running->source, a->id());
    EXPECT_TRUE(reading);
    EXPECT_EQ(a_replies.done(), std::vector<json>{ok("wait", 1)});
}

// A source that goes away while its command runs: the command ends in order, and nothing more
// is written to the sink it had.
TEST_F(TwoSources, ASourceThatGoesAwayEndsItsCommandAndHearsNothingMore) {
    start(true);
    ASSERT_TRUE(a->submit(line(1, "wait 600")));
    ASSERT_TRUE(a->submit(line(2, "attitude")));
    std::vector<Step> taken;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await until([&] { return running_from(*a); });
                a.reset();
                b->submit(line(1, "attitude"));
            },
            asio::detached);
        taken = co_await steps(2);
    });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(taken[0].result.ok);  // the wait, ended
    EXPECT_EQ(taken[1].line.text, "attitude");
    EXPECT_EQ(taken[1].line.source, b->id());  // A's own attitude was dropped with it
    EXPECT_TRUE(a_replies.done().empty());
    EXPECT_EQ(b_replies.done(), std::vector<json>{ok("attitude", 1)});
}

// Live rates from B take over: A's running wait ends as a stop would end it, A's waiting line
// is dropped with a reason, the rates stream until they give none, and whoever watches what
// runs hears of each in turn.
TEST_F(TwoSources, LiveRatesTakeOverFromTheRunningCommandAndItsWaitingLines) {
    start(true);
    std::vector<std::string> running;
    engine->on_running([&](const std::optional<Line>& line) {
        running.push_back(line ? line->text : "-");
    });
    ASSERT_TRUE(a->submit(line(1, "wait 600")));
    ASSERT_TRUE(a->submit(line(2, "attitude")));
    int ticks = 0;
    std::optional<zarvo::Result<void>> ended;
    auto live = std::make_shared<vizizaru::session::Live>();
    live->rates = [&](zarvo::Clock::time_point) -> std::optional<zarvo::Axes> {
        if (++ticks > 5) return std::nullopt;
        return zarvo::Axes{10.0, {}, {}};
    };
    live->ended = [&](const zarvo::Result<void>& outcome) { ended = outcome; };
    std::vector<Step> taken;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await until([&] { return running_from(*a); });
                b->live(live, zarvo::Cancel{});
            },
            asio::detached);
        taken = co_await steps(2);
    });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].line.text, "wait 600");
    EXPECT_EQ(taken[1].kind, Input::Kind::live);
    EXPECT_EQ(taken[1].line.source, b->id());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(a_replies.done(), (std::vector<json>{
                                    ok("wait", 1),
                                    failed("attitude", 2, "not run: live control took over"),
                                }));
    EXPECT_TRUE(b_replies.done().empty());  // live rates are not a line: no done
    EXPECT_EQ(running, (std::vector<std::string>{"wait 600", "-", "vel", "-"}));
}

}  // namespace
