/*
 * Implements the queue between the reader thread and the session coroutine. The reader pushes
 * lines, stops, interrupts and the end under one mutex, and the session takes them with next() and
 * reports each one done with finished(). Every enqueue rings a counter that a waiting next()
 * watches, and every state change goes through changed(). That call frees a push() waiting for
 * room and calls the idle hook when nothing is queued, running or being reported.
 */
#include "line_queue.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace vizizaru::shell {

using namespace asio::experimental::awaitable_operators;

void LineQueue::ring() {
    // Each ring sets a new, larger value, so the session sees a change even when several rings
    // come before it looks.
    bell_.set(++rings_);
}

bool LineQueue::push(Line line) {
    std::unique_lock g(lock_);
    // Blocks the reader thread while the queue is full; shut() wakes it to give up.
    room_.wait(g, [&] { return shut_ || items_.size() < capacity_; });
    if (shut_) return false;
    items_.push_back(Input{Input::Kind::line, std::move(line), {}, zarvo::Cancel{}});
    ring();
    return true;
}

bool LineQueue::idle_locked() const {
    return items_.empty() && !running_ && !reporting_;
}

void LineQueue::changed() {
    room_.notify_all();
    if (idle_ && idle_locked()) idle_();
}

void LineQueue::queue_stop(Input stop) {
    // After the stops already waiting (reported in the order they were read), before an end of
    // input, which ends the session.
    auto at = items_.begin();
    while (at != items_.end() && at->kind == Input::Kind::stop) ++at;
    // No capacity check here, so a stop is queued even when the queue is full. With [stop A, end]
    // queued, a new stop goes between A and the end.
    items_.insert(at, std::move(stop));
    ring();
}

std::vector<Line> LineQueue::drop_waiting() {
    // An end of input (or a stop) already queued stays queued: it was read after the lines
    // dropped.
    std::vector<Line> dropped;
    std::deque<Input> kept;
    // Only line items are dropped, and they are returned in the order they were read.
    for (auto& item : items_) {
        if (item.kind == Input::Kind::line)
            dropped.push_back(std::move(item.line));
        else
            kept.push_back(std::move(item));
    }
    items_ = std::move(kept);
    return dropped;
}

void LineQueue::stop(Line line) {
    std::lock_guard g(lock_);
    if (running_) running_->cancel();
    queue_stop(Input{Input::Kind::stop, std::move(line), drop_waiting(), zarvo::Cancel{}});
    changed();
}

LineQueue::Interrupted LineQueue::interrupt() {
    std::lock_guard g(lock_);
    // A further Ctrl-C while the cancelled command still winds down changes nothing and is
    // answered with again.
    if (running_ && running_->is_cancelled()) return Interrupted::again;
    auto dropped = drop_waiting();
    // Nothing to cancel and nothing dropped: the caller decides what a bare Ctrl-C at an idle
    // session does.
    if (!running_ && dropped.empty()) return Interrupted::nothing_runs;
    if (running_) running_->cancel();
    // A stop is queued only when lines were dropped, so that their loss is reported; a Ctrl-C that
    // only cancels queues nothing.
    if (!dropped.empty()) {
        Input stop{Input::Kind::stop, {}, std::move(dropped), zarvo::Cancel{}};
        stop.interrupted = true;
        queue_stop(std::move(stop));
    }
    changed();
    return Interrupted::command;
}

void LineQueue::end() {
    std::lock_guard g(lock_);
    // The end goes behind every line already queued, so those still run first, and like a stop it
    // skips the capacity wait.
    items_.push_back(Input{Input::Kind::end, {}, {}, zarvo::Cancel{}});
    ring();
}

bool LineQueue::idle() const {
    std::lock_guard g(lock_);
    return idle_locked();
}

void LineQueue::on_idle(std::function<void()> wake) {
    std::lock_guard g(lock_);
    idle_ = std::move(wake);
}

asio::awaitable<std::optional<Input>> LineQueue::next(const zarvo::Cancel& cancel) {
    for (;;) {
        // Subscribed before looking, so a push after the look still wakes the wait below.
        auto watch = bell_.subscribe();
        {
            std::lock_guard g(lock_);
            if (!items_.empty()) {
                Input item = std::move(items_.front());
                items_.pop_front();
                // Taking a line or a stop keeps the queue busy until finished(), so idle() stays
                // false and no prompt comes early.
                if (item.kind == Input::Kind::line) running_ = item.cancel;
                if (item.kind == Input::Kind::stop) reporting_ = true;
                changed();
                co_return item;
            }
        }
        if (cancel.is_cancelled()) co_return std::nullopt;
        // Waits for the next ring or the caller's cancel, whichever comes first; index 1 means the
        // cancel fired.
        auto first = co_await (watch.changed() || cancel.cancelled());
        if (first.index() == 1) co_return std::nullopt;
    }
}

void LineQueue::finished() {
    std::lock_guard g(lock_);
    // Clearing both busy marks can make the queue idle, and then changed() calls the idle hook so
    // the reader prompts.
    running_.reset();
    reporting_ = false;
    changed();
}

void LineQueue::shut() {
    std::lock_guard g(lock_);
    shut_ = true;
    // Every push() waiting for room wakes, sees shut_ and returns false.
    room_.notify_all();
}

std::size_t LineQueue::waiting() const {
    std::lock_guard g(lock_);
    return items_.size();
}

}  // namespace vizizaru::shell
