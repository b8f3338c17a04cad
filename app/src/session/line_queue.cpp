/*
 * Keeps the bounded queue between the sources' threads and the session's executor. Sources push
 * lines, waiting on a condition variable while the queue is full, or offer them and are refused
 * when it is full. Stop, Ctrl-C and live rates act at once: they cancel the running command and
 * drop every waiting line. The session takes items with next(), which marks a line or live stream
 * as running, or a stop as being reported, until finished() is called. Changes wake the session
 * through a counter published on `bell_`, and call a source's idle wake once nothing of it is
 * queued, running or being reported.
 */
#include "line_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ble/asio.hpp"

namespace vizizaru::session {

using namespace asio::experimental::awaitable_operators;

// Each ring publishes a new count, so a subscriber sees a change even if it never read the
// previous value.
void LineQueue::ring() {
    bell_.set(++rings_);
}

bool LineQueue::push(Line line) {
    std::unique_lock g(lock_);
    const SourceId source = line.source;
    // Waits for room, or until shut() or close() ends the wait; in both of those cases the check
    // below refuses the line.
    room_.wait(g, [&] { return shut_ || closed_.contains(source) || items_.size() < capacity_; });
    if (shut_ || closed_.contains(source)) return false;
    items_.push_back(Input{Input::Kind::line, std::move(line), {}, zarvo::Cancel{}});
    ring();
    return true;
}

Offered LineQueue::offer(Line line) {
    std::lock_guard g(lock_);
    if (shut_ || closed_.contains(line.source)) return Offered::over;
    if (items_.size() >= capacity_) return Offered::full;
    items_.push_back(Input{Input::Kind::line, std::move(line), {}, zarvo::Cancel{}});
    ring();
    return Offered::queued;
}

// Live takes a stop's place in the queue and carries the dropped lines, so their sources are told.
// It is labelled "vel" with number 0 because no line of text started it.
void LineQueue::live(SourceId source, std::shared_ptr<Live> live, zarvo::Cancel cancel) {
    std::lock_guard g(lock_);
    if (shut_ || closed_.contains(source)) return;
    if (running_) running_->cancel.cancel();
    Input item{Input::Kind::live, Line{0, "vel", false, source}, drop_waiting(), std::move(cancel)};
    item.live = std::move(live);
    queue_stop(std::move(item));
    changed();
}

// A stop concerns its own source and the source of each line it dropped: a stop from source 2 that
// drops lines of sources 1 and 3 concerns {1, 2, 3}.
std::set<SourceId> LineQueue::concerned(const Input& item) {
    std::set<SourceId> sources{item.line.source};
    for (const auto& line : item.dropped) sources.insert(line.source);
    return sources;
}

// A source is idle only when it runs nothing, no taken stop still has to report to it, and no
// queued item holds or drops any of its lines.
bool LineQueue::idle_locked(SourceId source) const {
    if (running_ && running_->source == source) return false;
    if (reporting_ && reporting_->contains(source)) return false;
    for (const auto& item : items_)
        if (concerned(item).contains(source)) return false;
    return true;
}

void LineQueue::changed() {
    room_.notify_all();
    // The wakes run under the lock, which is why each must only wake a reader and never call back
    // into the queue.
    for (const auto& [source, wake] : idle_)
        if (wake && idle_locked(source)) wake();
}

void LineQueue::queue_stop(Input stop) {
    // After the stops already waiting (reported in the order they were read), before an end of
    // input, which ends the session.
    auto at = items_.begin();
    while (at != items_.end() && at->kind == Input::Kind::stop) ++at;
    // For example, the items [stop A, end] become [stop A, stop B, end] once drop_waiting() has
    // removed the lines.
    items_.insert(at, std::move(stop));
    ring();
}

std::vector<Line> LineQueue::drop_waiting() {
    // An end of input (or a stop) already queued stays queued: it was read after the lines
    // dropped.
    std::vector<Line> dropped;
    // Items that are not lines (stops, ends, live streams) keep their order.
    std::deque<Input> kept;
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
    if (running_) running_->cancel.cancel();
    queue_stop(Input{Input::Kind::stop, std::move(line), drop_waiting(), zarvo::Cancel{}});
    changed();
}

LineQueue::Interrupted LineQueue::interrupt(SourceId source) {
    std::lock_guard g(lock_);
    // A second Ctrl-C while the cancelled command is still ending returns `again` and drops
    // nothing more.
    if (running_ && running_->cancel.is_cancelled()) return Interrupted::again;
    auto dropped = drop_waiting();
    // Nothing runs and nothing waited, so there is nothing to interrupt.
    if (!running_ && dropped.empty()) return Interrupted::nothing_runs;
    if (running_) running_->cancel.cancel();
    // A stop without text is queued only when lines were dropped, so that their sources get a
    // report. A Ctrl-C that only ended the running command queues nothing.
    if (!dropped.empty()) {
        Input stop{Input::Kind::stop, Line{0, {}, false, source}, std::move(dropped),
                   zarvo::Cancel{}};
        stop.interrupted = true;
        queue_stop(std::move(stop));
    }
    changed();
    return Interrupted::command;
}

void LineQueue::end(SourceId source) {
    std::lock_guard g(lock_);
    // An end goes to the back, behind every line already queued, so those lines run before the
    // source's end is reported.
    items_.push_back(Input{Input::Kind::end, Line{0, {}, false, source}, {}, zarvo::Cancel{}});
    ring();
}

bool LineQueue::idle(SourceId source) const {
    std::lock_guard g(lock_);
    return idle_locked(source);
}

void LineQueue::on_idle(std::function<void()> wake, SourceId source) {
    std::lock_guard g(lock_);
    if (wake)
        idle_[source] = std::move(wake);
    else
        idle_.erase(source);
}

void LineQueue::close(SourceId source) {
    std::lock_guard g(lock_);
    closed_.insert(source);
    // Stops stay, since their reports also concern other sources; the closed source's lines, live
    // streams and end are removed.
    std::erase_if(items_, [&](const Input& item) {
        return item.kind != Input::Kind::stop && item.line.source == source;
    });
    if (running_ && running_->source == source) running_->cancel.cancel();
    idle_.erase(source);
    changed();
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
                // A line or live item becomes the running command with its own Cancel, which stop,
                // interrupt, live and close fire.
                if (item.kind == Input::Kind::line || item.kind == Input::Kind::live)
                    running_ = Running{item.cancel, item.line.source};
                // A taken stop keeps its concerned sources from being idle until finished(), so no
                // prompt comes before its report.
                if (item.kind == Input::Kind::stop) reporting_ = concerned(item);
                changed();
                co_return item;
            }
        }
        if (cancel.is_cancelled()) co_return std::nullopt;
        // Whichever completes first wins; index 1 means the cancel fired.
        auto first = co_await (watch.changed() || cancel.cancelled());
        if (first.index() == 1) co_return std::nullopt;
    }
}

asio::awaitable<bool> LineQueue::ready(const zarvo::Cancel& cancel) {
    for (;;) {
        auto watch = bell_.subscribe();
        {
            std::lock_guard g(lock_);
            // Only looks: nothing is taken and no running state is set.
            if (!items_.empty()) co_return true;
        }
        if (cancel.is_cancelled()) co_return false;
        auto first = co_await (watch.changed() || cancel.cancelled());
        if (first.index() == 1) co_return false;
    }
}

void LineQueue::finished() {
    std::lock_guard g(lock_);
    // Clearing both lets the running source and the stop's sources become idle, and changed()
    // wakes them.
    running_.reset();
    reporting_.reset();
    changed();
}

void LineQueue::shut() {
    std::lock_guard g(lock_);
    shut_ = true;
    // Wakes every push waiting for room, and each then sees `shut_` and returns false.
    room_.notify_all();
}

std::size_t LineQueue::waiting() const {
    std::lock_guard g(lock_);
    return items_.size();
}

namespace {

// `stop` and `status` act at once, blank lines and comments are skipped: nothing to queue.
bool acted_at_once(LineQueue& queue, Line& line, bool in_turn) {
    // A too-long line is never split and always queued, so its failure is reported in its turn.
    if (line.too_long) return false;
    line.words = split_words(line.text);
    const auto& words = line.words;
    // Blank lines and comments split into no words and are dropped here, counting as handled.
    if (words && words->empty()) return true;
    // Only a one-word `stop` or `status` not entered in turn acts at once; `stop now`, or a `stop`
    // entered at the prompt, waits in the queue.
    if (words && words->size() == 1 && !in_turn) {
        if ((*words)[0] == "stop") {
            queue.stop(std::move(line));
            return true;
        }
        if ((*words)[0] == "status") {
            queue.status(line);
            return true;
        }
    }
    return false;
}

}  // namespace

bool feed(LineQueue& queue, Line line, bool in_turn) {
    if (acted_at_once(queue, line, in_turn)) return true;
    return queue.push(std::move(line));
}

Offered offer(LineQueue& queue, Line line) {
    // A line handled at once is reported as queued, although nothing entered the queue.
    if (acted_at_once(queue, line, false)) return Offered::queued;
    return queue.offer(std::move(line));
}

}  // namespace vizizaru::session
