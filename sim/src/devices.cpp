/*
 * Implements the simulated peripherals. GimbalDevice answers the radio's callbacks: connect takes
 * the link, and the first FFF4 subscription starts the periodic attitude pushes, any foreign
 * notifications and any timed drops. Bytes written to FFF5 are decoded into frames, recorded in
 * the report and passed to the GimbalModel, whose replies go out after their own delays. Every
 * outgoing frame passes through send, which may put junk bytes in front of it and may cut the
 * stream into fixed-size notifications, holding the tail until the stream pauses. OtherDevice only
 * advertises and lists a battery-level characteristic.
 */
#include "devices.hpp"

#include <fmt/format.h>

#include "zarvo_sim/simulator.hpp"

namespace zarvo::sim {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint16_t kService = 0xFFF0;
constexpr std::uint16_t kOtherService = 0xFFF1;  // where no-gatt puts the characteristics
constexpr std::uint16_t kNotify = 0xFFF4;
constexpr std::uint16_t kWrite = 0xFFF5;
constexpr std::uint16_t kForeign = 0xFFF3;
constexpr std::uint16_t kClientConfig = 0x2902;
// Centre of the gimbal's RSSI when no rssi setting fixes it; the offset of -3..3 added at each
// advertisement keeps readings within -61..-55 dBm.
constexpr std::int16_t kTypicalRssi = -58;

// A chunk that waits this long for more bytes goes out short.
constexpr milliseconds kChunkFlush{100};
// The foreign characteristic notifies this often, starting this soon after the subscription.
constexpr milliseconds kForeignPeriod{200};
constexpr milliseconds kForeignFirst{25};

// Turns the settings' fractional seconds into the nanoseconds this file schedules in; for example,
// 0.25 becomes 250000000 ns.
nanoseconds seconds(double s) {
    return duration_cast<nanoseconds>(duration<double>(s));
}

}  // namespace

// {:02} zero-pads K, so K = 7 ends in ...000000000007.
std::string other_device_id(unsigned k) {
    return fmt::format("00000000-0000-4000-8000-0000000000{:02}", k);
}

// --- The gimbal --------------------------------------------------------------------------

GimbalDevice::GimbalDevice(const Settings& settings, std::shared_ptr<Report> report,
                           std::uint64_t seed)
    : settings_(settings),
      model_(AckPolicy{settings.ack_code, settings.no_ack, settings.ack_from,
                       settings.late_ack ? milliseconds(1000) : milliseconds(5)},
             Clock::now(), static_cast<std::uint16_t>(seed >> 48)),
      report_(std::move(report)),
      advert_rng_(seed ^ 0x6164766572746973ULL),
      junk_rng_(seed ^ 0x6a756e6b62797465ULL),
      foreign_seq_(static_cast<std::uint16_t>(seed >> 16)) {
    // push-hz=0 leaves the period at zero, which subscribed reads as no pushes at all; push-hz=50
    // gives 20 ms.
    if (settings.push_hz > 0) push_period_ = seconds(1.0 / settings.push_hz);
}

GimbalDevice::~GimbalDevice() {
    if (report_) (void)report_->write();
}

std::string GimbalDevice::id() const {
    return std::string(kGimbalId);
}

// n == 0 is taken as the first advertisement, so late-name leaves only that one without a name.
std::optional<ble::sim::Advertisement> GimbalDevice::advertisement(unsigned n) {
    if (settings_.appear_after && Clock::now() - switched_on_ < seconds(*settings_.appear_after))
        return std::nullopt;  // not switched on yet: a service started before the gimbal
    ble::sim::Advertisement adv;
    if (!(settings_.late_name && n == 0)) adv.name = settings_.name;
    if (settings_.rssi) {
        adv.rssi = *settings_.rssi;
    } else {
        // A few dBm either way at each advertisement, as a real signal wanders.
        adv.rssi =
            static_cast<std::int16_t>(kTypicalRssi + static_cast<int>(advert_rng_() % 7) - 3);
    }
    if (settings_.fff0) adv.services.push_back(ble::uuid16(kService));
    return adv;
}

// connect-fail refuses every attempt. Otherwise each link starts with a fresh decoder, no
// subscription and no held bytes, while model_ is kept, so the attitude and the history of tries
// carry over from earlier links.
ble::Result<void> GimbalDevice::connect(std::shared_ptr<ble::sim::Link> link) {
    if (settings_.connect_fail) return ble::fail(ble::Failure::Kind::DeviceNotFound);
    link_ = std::move(link);
    decoder_ = StreamDecoder{};
    subscribed_ = false;
    out_.clear();
    if (report_) report_->connected();
    return {};
}

std::vector<ble::Characteristic> GimbalDevice::characteristics() const {
    // no-gatt moves FFF4 and FFF5 under FFF1, so a client looking for them under FFF0 does not
    // find them.
    const auto service = ble::uuid16(settings_.no_gatt ? kOtherService : kService);
    const auto config = ble::uuid16(kClientConfig);
    std::vector<ble::Characteristic> out{
        // Device information: manufacturer name.
        {ble::uuid16(0x2A29), ble::uuid16(0x180A), ble::property::kRead, {}},
        {ble::uuid16(kNotify), service, ble::property::kNotify, {config}},
        {ble::uuid16(kWrite), service, ble::property::kWriteWithoutResponse, {}},
    };
    if (settings_.foreign_notify)
        out.push_back({ble::uuid16(kForeign), service, ble::property::kNotify, {config}});
    return out;
}

void GimbalDevice::subscribed(const ble::Uuid& characteristic) {
    // Only the first FFF4 subscription on a live link starts the timers, so pushes are not
    // scheduled twice. The foreign notifications also start from this FFF4 subscription, not from
    // one to FFF3.
    if (characteristic != ble::uuid16(kNotify) || subscribed_ || !link_) return;
    subscribed_ = true;
    const auto now = Clock::now();
    if (!settings_.silent && push_period_.count() > 0) push_at(now + seconds(settings_.push_delay));
    if (settings_.foreign_notify) foreign_at(now + kForeignFirst);
    // disconnect-after ends every link, but dropped_once_ survives reconnects, so drop-once ends
    // only the first link that subscribes.
    if (settings_.disconnect_after)
        link_->after(seconds(*settings_.disconnect_after), [this] { link_->drop(); });
    if (settings_.drop_once && !dropped_once_) {
        dropped_once_ = true;
        link_->after(seconds(*settings_.drop_once), [this] {
            if (link_) link_->drop();
        });
    }
}

// The callback reads the model when it fires, then reschedules on the grid due + k·period; with 20
// ms, a slot due at 100 ms that runs at 145 ms skips 120 and 140 and books 160.
void GimbalDevice::push_at(Time due) {
    link_->after(due - Clock::now(), [this, due] {
        const auto now = Clock::now();
        send(model_.push(now));
        // Stay on the grid; a push the radio was too late for is skipped, not sent in a burst.
        auto next = due + push_period_;
        while (next <= now) next += push_period_;
        push_at(next);
    });
}

// The same attitude every 200 ms, numbered by foreign_seq_ apart from the model's push sequence;
// each next time counts from due, not from when the callback ran.
void GimbalDevice::foreign_at(Time due) {
    link_->after(due - Clock::now(), [this, due] {
        // A complete, valid frame: a reader that mistakes this characteristic for FFF4 would
        // take it for an attitude of 67.8, 12.3, -4.5.
        Frame f;
        f.sender = gimbal::kGimbal;
        f.receiver = gimbal::kTool;
        f.seq = foreign_seq_++;
        f.cmd_set = gimbal::kGimbalSet;
        f.cmd_id = gimbal::kAttitudePush;
        f.payload = {0x7B, 0x00, 0xD3, 0xFF, 0xA6, 0x02};
        link_->notify(ble::uuid16(kForeign), f.encode());
        foreign_at(due + kForeignPeriod);
    });
}

void GimbalDevice::written(const ble::Uuid& characteristic, std::span<const std::uint8_t> bytes) {
    // The decoder keeps partial frames between writes, so a frame split over several writes comes
    // out once it is complete.
    if (characteristic != ble::uuid16(kWrite) || !link_) return;
    for (auto& frame : decoder_.push(bytes)) {
        const auto now = Clock::now();
        if (report_) report_->record(frame, now);
        // A change in the model's heartbeat count across receive tells that this frame was a
        // heartbeat.
        const auto beats = model_.heartbeats();
        auto replies = model_.receive(frame, now);
        if (report_ && model_.heartbeats() != beats) report_->heartbeat();
        for (auto& r : replies) link_->after(r.delay, [this, f = std::move(r.frame)] { send(f); });
    }
}

void GimbalDevice::send(const Frame& frame) {
    std::vector<std::uint8_t> bytes;
    // garbage puts 1 to 8 junk bytes before each frame. They are drawn from 0..254 and shifted up
    // by one at or above the start byte, so they take every value except the start byte.
    if (settings_.garbage) {
        const auto junk = 1 + junk_rng_() % 8;
        for (std::size_t i = 0; i < junk; ++i) {
            auto b = static_cast<std::uint8_t>(junk_rng_() % 255);
            if (b >= duml::kStart) ++b;  // anything but a start byte
            bytes.push_back(b);
        }
    }
    auto encoded = frame.encode();
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    if (settings_.chunk == 0) {
        link_->notify(ble::uuid16(kNotify), std::move(bytes));
        return;
    }
    // One byte stream cut into equal notifications, wherever the frames begin and end.
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    std::size_t sent = 0;
    // For example, chunk = 20 with 47 bytes held sends two notifications of 20 and keeps 7.
    while (out_.size() - sent >= settings_.chunk) {
        link_->notify(ble::uuid16(kNotify),
                      {out_.begin() + static_cast<std::ptrdiff_t>(sent),
                       out_.begin() + static_cast<std::ptrdiff_t>(sent + settings_.chunk)});
        sent += settings_.chunk;
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!out_.empty()) {
        // The tail goes out short only once the stream has paused; new bytes restart the wait.
        const auto generation = ++flush_generation_;
        link_->after(kChunkFlush, [this, generation] {
            if (generation == flush_generation_) flush();
        });
    }
}

void GimbalDevice::flush() {
    if (out_.empty()) return;
    link_->notify(ble::uuid16(kNotify), std::move(out_));
    out_.clear();
}

// The report is written at each link's end, so it is on disk between connections.
void GimbalDevice::disconnected() {
    link_.reset();
    subscribed_ = false;
    out_.clear();
    if (report_) (void)report_->write();
}

// --- The neighbours ------------------------------------------------------------------------

std::string OtherDevice::id() const {
    return other_device_id(k_);
}

std::optional<ble::sim::Advertisement> OtherDevice::advertisement(unsigned) {
    ble::sim::Advertisement adv;
    // Odd K gets a name, even K none; the RSSI is -80 + K, from -79 at K = 1 to 19 at K = 99.
    if (k_ % 2 == 1) adv.name = fmt::format("Speaker {}", k_);
    adv.rssi = static_cast<std::int16_t>(-80 + static_cast<int>(k_));
    return adv;
}

ble::Result<void> OtherDevice::connect(std::shared_ptr<ble::sim::Link>) {
    return {};
}

std::vector<ble::Characteristic> OtherDevice::characteristics() const {
    // A battery level, nothing a gimbal would offer.
    return {{ble::uuid16(0x2A19),
             ble::uuid16(0x180F),
             ble::property::kRead | ble::property::kNotify,
             {ble::uuid16(kClientConfig)}}};
}

}  // namespace zarvo::sim
