#pragma once
// The simulated peripherals: the gimbal, and the other devices that happen to be around.

#include <memory>
#include <random>

#include "ble/sim.hpp"
#include "report.hpp"
#include "zarvo/duml.hpp"
#include "zarvo_sim/model.hpp"
#include "zarvo_sim/settings.hpp"

namespace zarvo::sim {

class GimbalDevice final : public ble::sim::Device {
  public:
    // `report` may be null (no report asked for).
    GimbalDevice(const Settings& settings, std::shared_ptr<Report> report, std::uint64_t seed);
    ~GimbalDevice() override;

    std::string id() const override;
    std::optional<ble::sim::Advertisement> advertisement(unsigned n) override;
    ble::Result<void> connect(std::shared_ptr<ble::sim::Link> link) override;
    std::vector<ble::Characteristic> characteristics() const override;
    void subscribed(const ble::Uuid& characteristic) override;
    void written(const ble::Uuid& characteristic, std::span<const std::uint8_t> bytes) override;
    void disconnected() override;

  private:
    void push_at(Time due);
    void foreign_at(Time due);
    void send(const Frame& frame);
    void flush();

    Settings settings_;
    GimbalModel model_;
    std::shared_ptr<Report> report_;
    std::mt19937_64 advert_rng_;
    Clock::time_point switched_on_ = Clock::now();  // appear-after counts from here
    std::mt19937_64 junk_rng_;
    std::chrono::nanoseconds push_period_{};

    std::shared_ptr<ble::sim::Link> link_;
    StreamDecoder decoder_;
    bool subscribed_ = false;
    bool dropped_once_ = false;  // drop-once: the first link has been given its end
    std::vector<std::uint8_t> out_;  // bytes waiting for a full chunk
    std::uint64_t flush_generation_ = 0;
    std::uint16_t foreign_seq_ = 0;
};

// Another device nearby: a name when K is odd, no FFF0, a weak signal.
class OtherDevice final : public ble::sim::Device {
  public:
    explicit OtherDevice(unsigned k) : k_(k) {}

    std::string id() const override;
    std::optional<ble::sim::Advertisement> advertisement(unsigned n) override;
    ble::Result<void> connect(std::shared_ptr<ble::sim::Link> link) override;
    std::vector<ble::Characteristic> characteristics() const override;
    void subscribed(const ble::Uuid&) override {}
    void written(const ble::Uuid&, std::span<const std::uint8_t>) override {}
    void disconnected() override {}

  private:
    unsigned k_;
};

}  // namespace zarvo::sim
