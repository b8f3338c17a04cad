#pragma once
// The process's endings (Ctrl-C, SIGTERM, SIGHUP, a closed pipe) are the main thread's to
// handle: a backend's own thread blocks them, so the kernel never picks it to deliver one.

#include <pthread.h>
#include <signal.h>

namespace ble {

inline void block_ending_signals() {
    sigset_t endings;
    sigemptyset(&endings);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&endings, s);
    pthread_sigmask(SIG_BLOCK, &endings, nullptr);
}

}  // namespace ble
