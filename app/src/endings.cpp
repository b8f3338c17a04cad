#include "endings.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vizizaru {

int status_for_signal(int signo) {
    return 128 + signo;
}

void Endings::end(Ending why) {
    {
        std::lock_guard g(lock_);
        if (first_ != Ending::none) return;
        first_ = why;
    }
    cancel_.cancel();
}

void Endings::output_failed(platform::console::Stream stream, int error) {
    if (error == EPIPE) return end(Ending::closed_output);
    {
        std::lock_guard g(lock_);
        if (failure_.empty())
            failure_ = fmt::format("can't write {}: {}",
                                   stream == platform::console::Stream::out ? "standard output"
                                                                         : "standard error",
                                   std::strerror(error));
    }
    end(Ending::failed_output);
}

Ending Endings::first() const {
    std::lock_guard g(lock_);
    return first_;
}

std::optional<int> Endings::exit_status() const {
    switch (first()) {
        case Ending::terminate:
            return status_for_signal(SIGTERM);
        case Ending::hangup:
            return status_for_signal(SIGHUP);
        case Ending::closed_output:
            return status_for_signal(SIGPIPE);
        case Ending::failed_output:
            return 1;
        case Ending::none:
        case Ending::interrupt:
            break;
    }
    return std::nullopt;
}

std::string Endings::failure_message() const {
    std::lock_guard g(lock_);
    return failure_;
}

void Endings::divert_interrupts(std::function<void()> handler) {
    std::lock_guard g(lock_);
    divert_ = std::move(handler);
}

void Endings::signal_received(int signo) {
    std::function<void()> diverted;
    {
        std::lock_guard g(lock_);
        const auto now = std::chrono::steady_clock::now();
        if (first_ != Ending::none) {
            // `timeout` signals the process and then its group, and a closing terminal's
            // hang-up comes from the kernel and from the shell: one request, delivered twice
            // within moments. Only a later repeat, or another signal, is a second request.
            if (signo == first_signo_ && signo != SIGINT && now - first_at_ < kSameRequest)
                return;
            // quick_exit runs what registered for it (the simulator's report), nothing else:
            // no destructor of an object another thread may still be using.
            std::quick_exit(status_for_signal(signo));
        }
        if (signo == SIGINT) diverted = divert_;
        if (!diverted) {
            first_signo_ = signo;
            first_at_ = now;
        }
    }
    if (diverted) return diverted();
    end(signo == SIGINT    ? Ending::interrupt
        : signo == SIGTERM ? Ending::terminate
                           : Ending::hangup);
}

}  // namespace vizizaru
