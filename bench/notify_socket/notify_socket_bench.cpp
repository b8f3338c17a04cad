// CPU per notification on a notification socket of BlueZ's kind (AcquireNotify: one SEQPACKET
// message per notification), measured on the thread that reads it:
//
//   bare     a loop of blocking read() calls, nothing else: the least any reader pays;
//   runtime  the BlueZ backend's reader (`read_on`) on an io_context, its model's delivery to
//            the notification stream, and the connection's reader: StreamDecoder and
//            Shared::handle (the attitude filed), as vizizaru telemetry runs them.
//
// A feeder thread writes attitude pushes at a steady rate (one wake-up each, as a gimbal's
// pushes come), so neither reader finds several waiting at once. Prints one JSON line:
// {"count":N,"bare_us":…,"runtime_us":…,"ratio":…} (CPU microseconds per notification).
//
//     notify_socket_bench [--count N] [--hz H]

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend.hpp"
#include "link_state.hpp"
#include "zarvo/duml.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kDevice = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
const std::string kService = kDevice + "/service0010";
const std::string kFff4 = kService + "/char0011";

double thread_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::vector<std::uint8_t> push(std::uint16_t seq) {
    zarvo::Frame f;
    f.sender = 0x04;
    f.receiver = 0x02;
    f.seq = seq;
    f.cmd_set = 0x04;
    f.cmd_id = 0x05;
    f.payload = {0x64, 0x00, 0x9C, 0xFF, 0x84, 0x03};
    return f.encode();
}

// Writes `count` pushes at `hz` to `fd`, then shuts its end.
std::thread feeder(int fd, int count, int hz) {
    return std::thread([fd, count, hz] {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
        auto due = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(due);
            auto bytes = push(static_cast<std::uint16_t>(i));
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
            due += period;
        }
        ::shutdown(fd, SHUT_RDWR);
    });
}

double bare(int count, int hz) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
    auto feed = feeder(fds[1], count, hz);
    const double start = thread_cpu_us();
    std::uint8_t buffer[256];
    int got = 0;
    while (::read(fds[0], buffer, sizeof buffer) > 0) ++got;
    const double cpu = thread_cpu_us() - start;
    feed.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return got ? cpu / got : 0;
}

// The connection's notification reader, until `count` frames are filed.
asio::awaitable<void> dispatch(ble::StreamPtr<ble::Notification> stream,
                               std::shared_ptr<zarvo::Shared> shared, std::uint64_t count) {
    zarvo::StreamDecoder decoder;
    while (shared->received() < count) {
        auto item = co_await stream->next();
        if (!item) break;
        for (auto& frame : decoder.push(item->value)) shared->handle(std::move(frame));
    }
}

double runtime(int count, int hz, std::uint64_t& filed) {
    using namespace ble::bluez;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
    auto backend = std::make_shared<Backend>(ble::bluez::Options{});
    const auto s = [](auto v) { return sdbus::Variant(v); };
    backend->model.add(kDevice,
                       {{kDeviceInterface,
                         {{"Address", s(std::string("C0:FF:EE:00:00:01"))},
                          {"Adapter", s(sdbus::ObjectPath("/org/bluez/hci0"))},
                          {"Connected", s(true)},
                          {"ServicesResolved", s(true)}}}},
                       true);
    backend->model.add(
        kService,
        {{kServiceInterface,
          {{"UUID", s(ble::uuid16(0xfff0))}, {"Device", s(sdbus::ObjectPath(kDevice))}}}},
        true);
    backend->model.add(kFff4,
                       {{kCharacteristicInterface,
                         {{"UUID", s(ble::uuid16(0xfff4))},
                          {"Service", s(sdbus::ObjectPath(kService))},
                          {"Flags", s(std::vector<std::string>{"notify"})},
                          {"NotifyAcquired", s(false)}}}},
                       true);
    backend->model.set_subscribed(kFff4, true, true);

    asio::io_context io;
    auto stream = backend->model.open_notifications(kDevice, io.get_executor());
    auto shared = std::make_shared<zarvo::Shared>(1);
    auto socket = std::make_shared<Socket>(fds[0], 247, kDevice, kFff4);
    backend->sockets.add_notify(socket);
    if (!stream || !read_on(io.get_executor(), backend, socket)) std::exit(1);
    asio::co_spawn(io, dispatch(stream, shared, static_cast<std::uint64_t>(count)), asio::detached);

    auto feed = feeder(fds[1], count, hz);
    // The reader ends at the socket's end, the dispatcher once every push is filed.
    const double start = thread_cpu_us();
    io.run();
    const double cpu = thread_cpu_us() - start;
    feed.join();
    ::close(fds[1]);
    filed = shared->received();
    return filed ? cpu / static_cast<double>(filed) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 2000, hz = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--hz") == 0) hz = std::atoi(argv[i + 1]);
    }
    if (count <= 0 || hz <= 0) return 2;
    const double b = bare(count, hz);
    std::uint64_t filed = 0;
    const double r = runtime(count, hz, filed);
    std::printf(
        "{\"count\":%d,\"hz\":%d,\"filed\":%llu,\"bare_us\":%.3f,\"runtime_us\":%.3f,"
        "\"ratio\":%.3f}\n",
        count, hz, static_cast<unsigned long long>(filed), b, r, b > 0 ? r / b : 0.0);
    return filed == static_cast<std::uint64_t>(count) ? 0 : 1;
}
