// Serial dispatch queues: one thread per queue, known to the Objective-C library, running each
// work item inside an autorelease pool as the platform's queues do.

#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Work {
    void* context;
    dispatch_function_t function;
};

}  // namespace

struct dispatch_queue_s {
    std::string label;
    std::atomic<long> references{1};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Work> ready;
    std::multimap<Clock::time_point, Work> timed;  // equal times keep their order
    bool released = false;
};

namespace {

void run_queue(dispatch_queue_t queue) {
    GSRegisterCurrentThread();
    for (;;) {
        Work work{};
        {
            std::unique_lock<std::mutex> hold(queue->lock);
            for (;;) {
                const auto now = Clock::now();
                while (!queue->timed.empty() && queue->timed.begin()->first <= now) {
                    queue->ready.push_back(queue->timed.begin()->second);
                    queue->timed.erase(queue->timed.begin());
                }
                if (!queue->ready.empty()) break;
                if (queue->released && queue->timed.empty()) {
                    hold.unlock();
                    delete queue;
                    GSUnregisterCurrentThread();
                    return;
                }
                if (queue->timed.empty())
                    queue->changed.wait(hold);
                else
                    queue->changed.wait_until(hold, queue->timed.begin()->first);
            }
            work = queue->ready.front();
            queue->ready.pop_front();
        }
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        work.function(work.context);
        [pool drain];
    }
}

void add(dispatch_queue_t queue, Clock::time_point when, bool now, Work work) {
    if (!queue) {
        std::fprintf(stderr, "dispatch: work given to no queue\n");
        std::abort();
    }
    std::lock_guard<std::mutex> hold(queue->lock);
    if (now)
        queue->ready.push_back(work);
    else
        queue->timed.emplace(when, work);
    queue->changed.notify_one();
}

Clock::time_point to_time_point(dispatch_time_t when) {
    if (when == DISPATCH_TIME_NOW) return Clock::now();
    return Clock::time_point(std::chrono::nanoseconds(static_cast<Clock::rep>(when)));
}

}  // namespace

extern "C" {

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    if (attr != DISPATCH_QUEUE_SERIAL) {
        std::fprintf(stderr, "dispatch: only serial queues are available here\n");
        std::abort();
    }
    auto* queue = new dispatch_queue_s;
    queue->label = label ? label : "";
    std::thread(run_queue, queue).detach();
    return queue;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
    return queue->label.c_str();
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    add(queue, {}, true, Work{context, work});
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    struct Call {
        void* context;
        dispatch_function_t work;
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
    } call{context, work, {}, {}, false};
    dispatch_async_f(queue, &call, [](void* c) {
        auto* call = static_cast<Call*>(c);
        call->work(call->context);
        std::lock_guard<std::mutex> hold(call->lock);
        call->done = true;
        call->done_changed.notify_one();
    });
    std::unique_lock<std::mutex> hold(call.lock);
    call.done_changed.wait(hold, [&] { return call.done; });
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
    if (when == DISPATCH_TIME_FOREVER) return;
    add(queue, to_time_point(when), false, Work{context, work});
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns) {
    if (when == DISPATCH_TIME_FOREVER) return when;
    const auto base = to_time_point(when).time_since_epoch();
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count() + delta_ns;
    return at <= 0 ? 1 : static_cast<dispatch_time_t>(at);
}

void dispatch_retain(dispatch_queue_t queue) {
    queue->references.fetch_add(1);
}

void dispatch_release(dispatch_queue_t queue) {
    if (queue->references.fetch_sub(1) != 1) return;
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->released = true;
    queue->changed.notify_one();
}

}  // extern "C"
