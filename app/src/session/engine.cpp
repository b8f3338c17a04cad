// The session engine's sources, its turn of lines and its reports; the commands themselves are
// in line_commands.cpp.

#include "session/engine.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ble/asio.hpp"

namespace vizizaru::session {
namespace {

using namespace asio::experimental::awaitable_operators;

// Fires `to` when `from` fires, until `until` does. Its own copies: it may outlive the line.
asio::awaitable<void> forward_cancel(zarvo::Cancel from, zarvo::Cancel to, zarvo::Cancel until) {
    auto first = co_await (from.cancelled() || until.cancelled());
    if (first.index() == 0) to.cancel();
}

}  // namespace

// A source's replies: to its front end's sink while the source is open, then nowhere. A
// command holds its source's route to the end, so it never writes to a sink that is gone.
class Engine::Route final : public output::ReplySink {
  public:
    explicit Route(output::ReplySink* sink) : sink_(sink) {}

    void out(std::string_view line) override {
        std::lock_guard g(lock_);
        if (sink_) sink_->out(line);
    }
    void err(std::string_view line) override {
        std::lock_guard g(lock_);
        if (sink_) sink_->err(line);
    }
    void answering(std::optional<std::uint64_t> number) override {
        std::lock_guard g(lock_);
        if (sink_) sink_->answering(number);
    }
    void detach() {
        std::lock_guard g(lock_);
        sink_ = nullptr;
    }

  private:
    std::mutex lock_;
    output::ReplySink* sink_;
};

// --- SourceHandle

SourceHandle::SourceHandle(SourceHandle&& other) noexcept : engine_(other.engine_), id_(other.id_) {
    other.engine_ = nullptr;
}

SourceHandle::~SourceHandle() {
    if (engine_) engine_->drop_source(id_);
}

bool SourceHandle::submit(Line line, bool in_turn) {
    line.source = id_;
    return feed(engine_->queue_, std::move(line), in_turn);
}

Offered SourceHandle::offer(Line line) {
    line.source = id_;
    return session::offer(engine_->queue_, std::move(line));
}

void SourceHandle::live(std::shared_ptr<Live> live, zarvo::Cancel cancel) {
    engine_->queue_.live(id_, std::move(live), std::move(cancel));
}

void SourceHandle::stop(std::uint64_t number) {
    engine_->queue_.stop(Line{number, "stop", false, id_});
}

LineQueue::Interrupted SourceHandle::interrupt() {
    return engine_->queue_.interrupt(id_);
}

void SourceHandle::end() {
    engine_->queue_.end(id_);
}

bool SourceHandle::idle() const {
    return engine_->queue_.idle(id_);
}

void SourceHandle::on_idle(std::function<void()> wake) {
    engine_->queue_.on_idle(std::move(wake), id_);
}

void SourceHandle::close() {
    engine_->queue_.close(id_);
}

// --- Engine

Engine::Engine(const Cli& cli, Runtime& rt, ScanSetup setup, asio::any_io_executor executor,
               OwnCommands own, std::size_t capacity)
    : cli_(cli),
      rt_(rt),
      setup_(std::move(setup)),
      executor_(std::move(executor)),
      own_(std::move(own)),
      queue_(capacity) {
    // `status` answers at once, also while a command runs: on the engine's executor, between
    // two steps of that command.
    queue_.on_status([this](const Line& line) {
        asio::post(executor_, [this, line] { report_status(line.source, line.number); });
    });
}

Engine::~Engine() {
    queue_.shut();
}

SourceHandle Engine::open_source(output::ReplySink& replies) {
    std::lock_guard g(routes_lock_);
    const SourceId id = next_source_++;
    routes_.emplace(id, std::make_shared<Route>(&replies));
    return SourceHandle(*this, id);
}

std::shared_ptr<Engine::Route> Engine::route(SourceId source) const {
    std::lock_guard g(routes_lock_);
    auto found = routes_.find(source);
    return found == routes_.end() ? nullptr : found->second;
}

void Engine::drop_source(SourceId source) {
    queue_.close(source);
    std::shared_ptr<Route> gone;
    {
        std::lock_guard g(routes_lock_);
        auto found = routes_.find(source);
        if (found == routes_.end()) return;
        gone = std::move(found->second);
        routes_.erase(found);
    }
    gone->detach();
}

asio::awaitable<zarvo::Result<void>> Engine::connect(output::ReplySink& replies,
                                                     const zarvo::Cancel& cancel) {
    if (gimbal_) {
        co_await gimbal_->disconnect();
        gimbal_.reset();
    }
    auto connected = co_await connect_announced(cli_, setup_, cancel, rt_, replies, cli_.json);
    if (!connected) co_return zarvo::fail(connected.error());
    device_ = connected->device();
    gimbal_.emplace(std::move(*connected));
    co_return zarvo::Result<void>{};
}

// A command that needs the gimbal finds it connected, or connects again first.
// A new connection can be stopped like the command it is for.
asio::awaitable<zarvo::Result<void>> Engine::ensure_connected(output::ReplySink& replies,
                                                              const Input& input) {
    if (gimbal_ && gimbal_->is_connected()) co_return zarvo::Result<void>{};
    co_return co_await connect(replies, input.cancel);
}

asio::awaitable<std::optional<Step>> Engine::step(const zarvo::Cancel& cancel) {
    auto input = co_await queue_.next(cancel);
    if (!input) co_return std::nullopt;
    Step step{input->kind, input->line, {}};
    switch (input->kind) {
        case Input::Kind::end:
            break;
        case Input::Kind::stop:
            report_stop(*input);
            queue_.finished();
            break;
        case Input::Kind::line:
            step.result = co_await run_line(*input, cancel);
            break;
        case Input::Kind::live:
            report_stop(*input);
            co_await run_live(*input, cancel);
            break;
    }
    co_return step;
}

asio::awaitable<bool> Engine::ready(const zarvo::Cancel& cancel) {
    co_return co_await queue_.ready(cancel);
}

asio::awaitable<void> Engine::link_closed() const {
    if (!gimbal_) co_return;
    co_await gimbal_->closed();
}

void Engine::set_running(std::optional<Line> line) {
    running_ = std::move(line);
    if (on_running_) on_running_(running_);
}

// Live rates stream on the link there is: a lost link is not looked for again for them (by the
// time it is found, the hand on the joystick has moved on).
asio::awaitable<void> Engine::run_live(const Input& input, const zarvo::Cancel& run_cancel) {
    zarvo::Cancel finished;
    asio::co_spawn(executor_, forward_cancel(run_cancel, input.cancel, finished), asio::detached);
    zarvo::Result<void> outcome = zarvo::fail(zarvo::Error::disconnected());
    if (connected()) {
        set_running(input.line);
        zarvo::RatesAtTick rates = input.live->rates;
        outcome = co_await gimbal_->stream(std::move(rates), input.cancel);
        set_running(std::nullopt);
    }
    finished.cancel();
    queue_.finished();
    if (input.live->ended) input.live->ended(outcome);
}

// The line's own Cancel also fires with the run's (SIGTERM, a first Ctrl-C off a terminal),
// so a command always winds down through it.
asio::awaitable<LineResult> Engine::run_line(const Input& input, const zarvo::Cancel& run_cancel) {
    zarvo::Cancel finished;
    asio::co_spawn(executor_, forward_cancel(run_cancel, input.cancel, finished), asio::detached);
    // A source closed while its line waited still has the line run, its replies going nowhere.
    auto replies = route(input.line.source);
    if (!replies) replies = std::make_shared<Route>(nullptr);
    set_running(input.line);
    LineResult result = co_await execute(input, *replies);
    set_running(std::nullopt);
    finished.cancel();
    queue_.finished();
    report_done(*replies, cli_.json, input.line, command_name(input.line), result);
    co_return result;
}

Status Engine::status() const {
    Status status;
    status.connected = gimbal_ && gimbal_->is_connected();
    status.device = device_;
    status.frames = gimbal_ ? gimbal_->received() : 0;
    status.running = running_;
    return status;
}

std::optional<zarvo::Reading> Engine::attitude() const {
    if (!gimbal_) return std::nullopt;
    return gimbal_->attitude();
}

// `number` is nothing for a status taken in turn (its done line follows from the step).
void Engine::report_status(SourceId source, std::optional<std::uint64_t> number) {
    auto replies = route(source);
    if (!replies) return;
    const Status now = status();
    const std::string running = now.running ? command_name(*now.running) : std::string{};
    replies->answering(number);
    if (cli_.json) {
        nlohmann::json run = nullptr;
        if (now.running) run = nlohmann::json{{"command", running}, {"line", now.running->number}};
        replies->json_line(nlohmann::json{{"connected", now.connected},
                                          {"device", now.device.label()},
                                          {"frames", now.frames},
                                          {"id", now.device.id},
                                          {"running", run}});
    } else {
        replies->out(fmt::format("device: {} ({})", now.device.label(), now.device.id));
        replies->out(fmt::format("connected: {}", now.connected ? "yes" : "no"));
        replies->out(fmt::format("frames received: {}", now.frames));
        replies->out(now.running
                         ? fmt::format("running: {} (line {})", running, now.running->number)
                         : std::string("running: nothing"));
    }
    if (number)
        report_done(*replies, cli_.json, Line{*number, "status", false, source}, "status",
                    LineResult{});
    replies->answering(std::nullopt);
}

// Each dropped line is reported to its own source: with --json a done line for each, else one
// line with their number.
void Engine::report_stop(const Input& input) {
    const std::string why =
        input.interrupted                    ? std::string("not run: interrupted (Ctrl-C)")
        : input.kind == Input::Kind::live ? std::string("not run: live control took over")
                                             : fmt::format("not run: stop on line {}", input.line.number);
    std::vector<std::pair<SourceId, std::size_t>> counts;  // in the order of their first line
    for (const auto& dropped : input.dropped) {
        auto counted = std::find_if(counts.begin(), counts.end(),
                                    [&](const auto& c) { return c.first == dropped.source; });
        if (counted == counts.end())
            counts.emplace_back(dropped.source, 1);
        else
            ++counted->second;
        if (!cli_.json) continue;
        if (auto replies = route(dropped.source))
            report_done(*replies, true, dropped, command_name(dropped),
                        LineResult{false, false, why});
    }
    if (!cli_.json) {
        for (const auto& [source, count] : counts) {
            if (auto replies = route(source))
                replies->err(fmt::format("{}: {} waiting line{} dropped",
                                         input.interrupted                     ? "Ctrl-C"
                                         : input.kind == Input::Kind::live ? "live control"
                                                                              : "stop",
                                         count,
                                         count == 1 ? "" : "s"));
        }
    }
    if (input.interrupted || input.kind == Input::Kind::live) return;
    if (auto replies = route(input.line.source))
        report_done(*replies, cli_.json, input.line, "stop", LineResult{});
}

asio::awaitable<void> Engine::close() {
    // A status handed over just before the readers went still runs ahead of this.
    co_await asio::post(executor_, asio::use_awaitable);
    if (gimbal_) co_await gimbal_->disconnect();
}

}  // namespace vizizaru::session
