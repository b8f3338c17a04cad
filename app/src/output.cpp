#include "output.hpp"

#include <cmath>

namespace vizizaru::output {

void json_line(const nlohmann::json& value) {
    out(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void json_line(const nlohmann::ordered_json& value) {
    out(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::json json_number(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

void report_error(const zarvo::Error& error, bool json) {
    if (json) {
        json_line(nlohmann::json{{"error", error.display()}});
    } else {
        err("vizizaru: " + error.display());
    }
}

}  // namespace vizizaru::output
