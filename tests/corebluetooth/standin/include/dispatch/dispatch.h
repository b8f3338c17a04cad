/* Dispatch queues for the Linux test build of the CoreBluetooth backend: the part of the
 * interface that the backend and the CoreBluetooth stand-in use. Each queue runs its work items
 * one at a time, in order, on a thread of its own, each item inside an autorelease pool. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void*);
typedef uint64_t dispatch_time_t;

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#endif
#ifndef NSEC_PER_MSEC
#define NSEC_PER_MSEC 1000000ull
#endif

/* Only serial queues exist here; any other attribute is refused with a message and abort(). */
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
/* Runs the work on the queue and waits for it; never call it from that queue's own items. */
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns);
/* A queue lives until its last release and until the work given to it has run. */
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);

#ifdef __cplusplus
}
#endif
