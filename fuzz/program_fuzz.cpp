// Program::from_json over arbitrary text: it never crashes, a program it returns keeps every
// invariant of a validated program, and writing that program back out as JSON (in the object
// form) reads back to the same program. A refusal is one message: a text fault with the place
// where reading stopped, or a validation message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "zarvo/program.hpp"

namespace {

bool angle_ok(const std::optional<double>& a) {
    return !a || (std::isfinite(*a) && std::fabs(*a) <= 3276.7);
}

void check_invariants(const zarvo::Program& p) {
    FUZZ_REQUIRE(p.version == 1);
    FUZZ_REQUIRE(!p.keyframes.empty());
    for (const zarvo::Keyframe& k : p.keyframes) {
        FUZZ_REQUIRE(k.pan || k.tilt || k.roll);
        FUZZ_REQUIRE(angle_ok(k.pan) && angle_ok(k.tilt) && angle_ok(k.roll));
        FUZZ_REQUIRE(std::isfinite(k.duration) && k.duration >= 0.1 && k.duration <= 25.5);
        FUZZ_REQUIRE(std::isfinite(k.hold) && k.hold >= 0 && k.hold <= 3600);
    }
    FUZZ_REQUIRE(std::isfinite(p.total_seconds()));
    FUZZ_REQUIRE(p.validate().has_value());
}

std::string to_json(const zarvo::Program& p) {
    nlohmann::json keyframes = nlohmann::json::array();
    for (const zarvo::Keyframe& k : p.keyframes) {
        nlohmann::json o{{"duration", k.duration}, {"hold", k.hold}};
        if (k.pan) o["pan"] = *k.pan;
        if (k.tilt) o["tilt"] = *k.tilt;
        if (k.roll) o["roll"] = *k.roll;
        keyframes.push_back(std::move(o));
    }
    nlohmann::json doc{{"version", p.version}, {"keyframes", std::move(keyframes)}};
    doc["name"] = p.name ? nlohmann::json(*p.name) : nlohmann::json(nullptr);
    return doc.dump();
}

// "... at line L column C" with L and C within the text.
void check_position(std::string_view message, std::string_view text) {
    const auto at = message.rfind(" at line ");
    FUZZ_REQUIRE(at != std::string_view::npos);
    unsigned long line = 0, column = 0;
    FUZZ_REQUIRE(std::sscanf(std::string(message.substr(at)).c_str(), " at line %lu column %lu",
                             &line, &column) == 2);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    FUZZ_REQUIRE(line >= 1 && line <= lines);
    FUZZ_REQUIRE(column <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto program = zarvo::Program::from_json(text);
    if (!program) {
        const std::string& message = program.error().text();
        FUZZ_REQUIRE(!message.empty());
        if (message.starts_with("invalid program JSON: ")) check_position(message, text);
        return 0;
    }
    check_invariants(*program);
    // An accepted text is JSON as any reader sees it.
    FUZZ_REQUIRE(nlohmann::json::accept(text));
    auto again = zarvo::Program::from_json(to_json(*program));
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(*again == *program);
    for (std::size_t i = 0; i < program->keyframes.size(); ++i)
        FUZZ_REQUIRE(std::signbit(again->keyframes[i].hold) ==
                     std::signbit(program->keyframes[i].hold));
    return 0;
}
