#pragma once
// The simulated world behind `--simulate`: one adapter, the gimbal and its neighbours, as a
// ble::Manager that the library uses like any other.

#include <string>
#include <string_view>

#include "ble/central.hpp"
#include "zarvo/expected.hpp"
#include "zarvo_sim/settings.hpp"

namespace zarvo::sim {

// The simulated gimbal's identifier.
inline constexpr std::string_view kGimbalId = "00000000-0000-4000-8000-5a4152564f01";

// The identifier of the K-th other device (1 ≤ K ≤ 99): 00000000-0000-4000-8000-0000000000KK.
std::string other_device_id(unsigned k);

// The world `settings` describe. Fails (with a message naming the setting) only when the
// report file cannot be written.
expected<ble::ManagerPtr, std::string> make_manager(const Settings& settings);

}  // namespace zarvo::sim
