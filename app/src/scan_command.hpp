#pragma once
// How one scanned device reads on the terminal and in JSON.

#include <string>

#include <nlohmann/json.hpp>

#include "zarvo/link.hpp"

namespace vizizaru {

// "{id}  {rssi:>4} dBm  {name}{  [FFF0]}": four spaces for an unknown signal, "(no name)".
std::string found_line(const zarvo::Found& found);

// {"id":…,"name":…|null,"rssi":…|null,"fff0":…} in this order.
nlohmann::ordered_json found_json(const zarvo::Found& found);

}  // namespace vizizaru
