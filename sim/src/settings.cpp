/*
 * Turns the comma-separated settings string into a Settings value. parse_settings splits the text
 * on commas, trims each item, splits its key from its value at the first '=', and looks the key up
 * in a fixed rule table. Each rule states whether it takes a value and applies that value, with
 * range checks, through whole or decimal. The first unknown key, missing or unexpected value, or
 * malformed value ends the parse with a message that quotes the item. A key given twice keeps its
 * later value, since every rule assigns into the same Settings.
 */
#include "zarvo_sim/settings.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace zarvo::sim {
namespace {

// The list quoted in the message for an unknown key.
constexpr std::string_view kKnown =
    "ack=CODE, no-ack, ack-from=N, late-ack, silent, push-hz=N, push-delay=S, chunk=N, garbage, "
    "foreign-notify, disconnect-after=S, drop-once=S, power-off-after=S, "
    "adapter=off|absent|unready|denied|hang, connect-fail, no-gatt, name=TEXT, no-name, "
    "late-name, no-fff0, absent, devices=N, rssi=N, seed=N, report=PATH";

// The longest time a setting may name: a day is far beyond any run.
constexpr double kLongestSeconds = 86400;

// Strips only spaces, tabs, CR and LF from both ends.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole text must be one number within [lo, hi]. from_chars takes no '+' or spaces, so "+5",
// "5x" and, for an unsigned Int, "-5" fail, and a number too large for Int fails before the bounds
// are checked.
template <class Int>
std::optional<Int> whole(std::string_view text, Int lo, Int hi) {
    Int v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// Exponents are accepted, so "1e2" reads as 100; as in whole, a leading '+' or a trailing
// character fails.
std::optional<double> decimal(std::string_view text, double lo, double hi) {
    // from_chars also reads "inf" and "nan"; the finiteness test below refuses them.
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

struct Rule {
    std::string_view key;
    // What the value must be, for the message; empty for a setting that takes no value.
    std::string_view wants;
    // Applies the value; false when it is malformed.
    std::function<bool(Settings&, std::string_view)> apply;
};

std::span<const Rule> rules() {
    using ble::sim::AdapterMode;
    // Built once on first use. Flag rules return the assignment's value, true, so a flag always
    // applies.
    static const Rule table[] = {
        {"ack", "a result code from 0 to 255",
         [](Settings& s, std::string_view v) {
             // 0..255 fits the uint8_t ack code, so the cast loses nothing.
             auto n = whole<unsigned>(v, 0, 255);
             if (n) s.ack_code = static_cast<std::uint8_t>(*n);
             return n.has_value();
         }},
        {"no-ack", "", [](Settings& s, std::string_view) { return s.no_ack = true; }},
        {"ack-from", "a whole number of tries from 1 to 1000",
         [](Settings& s, std::string_view v) {
             // 1 answers the first try.
             auto n = whole<unsigned>(v, 1, 1000);
             if (n) s.ack_from = *n;
             return n.has_value();
         }},
        {"late-ack", "", [](Settings& s, std::string_view) { return s.late_ack = true; }},
        {"silent", "", [](Settings& s, std::string_view) { return s.silent = true; }},
        {"push-hz", "a number of pushes per second from 0 to 1000",
         [](Settings& s, std::string_view v) {
             // Fractions are allowed: 0.5 means one push every 2 s, and 0 means none.
             auto n = decimal(v, 0, 1000);
             if (n) s.push_hz = *n;
             return n.has_value();
         }},
        {"push-delay", "a number of seconds from 0 to 86400",
         [](Settings& s, std::string_view v) {
             auto n = decimal(v, 0, kLongestSeconds);
             if (n) s.push_delay = *n;
             return n.has_value();
         }},
        {"chunk", "a whole number of bytes from 1 to 4096",
         [](Settings& s, std::string_view v) {
             // The lower bound of 1 keeps a parsed chunk above 0.
             auto n = whole<std::size_t>(v, 1, 4096);
             if (n) s.chunk = *n;
             return n.has_value();
         }},
        {"garbage", "", [](Settings& s, std::string_view) { return s.garbage = true; }},
        {"foreign-notify", "",
         [](Settings& s, std::string_view) { return s.foreign_notify = true; }},
        {"disconnect-after", "a number of seconds from 0 to 86400",
         [](Settings& s, std::string_view v) {
             auto n = decimal(v, 0, kLongestSeconds);
             if (n) s.disconnect_after = *n;
             return n.has_value();
         }},
        {"drop-once", "a number of seconds from 0 to 86400",
         [](Settings& s, std::string_view v) {
             auto n = decimal(v, 0, kLongestSeconds);
             if (n) s.drop_once = *n;
             return n.has_value();
         }},
        {"power-off-after", "a number of seconds from 0 to 86400",
         [](Settings& s, std::string_view v) {
             auto n = decimal(v, 0, kLongestSeconds);
             if (n) s.power_off_after = *n;
             return n.has_value();
         }},
        {"adapter", "one of on, off, absent, unready, denied and hang",
         [](Settings& s, std::string_view v) {
             // Only exact lowercase words match, so "ON" is refused.
             static const std::pair<std::string_view, AdapterMode> modes[] = {
                 {"on", AdapterMode::On},         {"off", AdapterMode::Off},
                 {"absent", AdapterMode::Absent}, {"unready", AdapterMode::Unready},
                 {"denied", AdapterMode::Denied}, {"hang", AdapterMode::Hang},
             };
             for (auto& [word, mode] : modes)
                 if (v == word) {
                     s.adapter = mode;
                     return true;
                 }
             return false;
         }},
        {"connect-fail", "", [](Settings& s, std::string_view) { return s.connect_fail = true; }},
        {"no-gatt", "", [](Settings& s, std::string_view) { return s.no_gatt = true; }},
        {"name", "a name (any text without a comma)",
         [](Settings& s, std::string_view v) {
             // Any text is taken, with surrounding blanks already trimmed; a comma would have
             // split the item first.
             s.name = std::string(v);
             return true;
         }},
        {"no-name", "",
         [](Settings& s, std::string_view) {
             // Clears any earlier name=; a later name= sets it again.
             s.name.reset();
             return true;
         }},
        {"late-name", "", [](Settings& s, std::string_view) { return s.late_name = true; }},
        {"no-fff0", "",
         [](Settings& s, std::string_view) {
             s.fff0 = false;
             return true;
         }},
        {"absent", "",
         [](Settings& s, std::string_view) {
             s.present = false;
             return true;
         }},
        {"appear-after", "a number of seconds from 0 to 86400",
         [](Settings& s, std::string_view v) {
             auto n = decimal(v, 0, kLongestSeconds);
             if (n) s.appear_after = *n;
             return n.has_value();
         }},
        {"devices", "a whole number of devices from 0 to 99",
         [](Settings& s, std::string_view v) {
             // At most 99, matching the two digits of other_device_id.
             auto n = whole<unsigned>(v, 0, 99);
             if (n) s.devices = *n;
             return n.has_value();
         }},
        {"rssi", "a whole number of dBm from -127 to 20",
         [](Settings& s, std::string_view v) {
             // -127..20 fits the int16_t field.
             auto n = whole<int>(v, -127, 20);
             if (n) s.rssi = static_cast<std::int16_t>(*n);
             return n.has_value();
         }},
        {"seed", "a whole number from 0 to 18446744073709551615",
         [](Settings& s, std::string_view v) {
             // The bounds span the whole type, so only a malformed or overflowing number fails.
             auto n = whole<std::uint64_t>(v, 0, std::numeric_limits<std::uint64_t>::max());
             if (n) s.seed = *n;
             return n.has_value();
         }},
        {"report", "the path of a file",
         [](Settings& s, std::string_view v) {
             // An empty path is refused.
             if (v.empty()) return false;
             s.report = std::string(v);
             return true;
         }},
    };
    return table;
}

}  // namespace

// For example, " seed=7 , silent,," yields the items "seed=7" and "silent"; the empty items after
// the last two commas are skipped.
expected<Settings, std::string> parse_settings(std::string_view text) {
    Settings s;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        // With no comma left, the rest is the last item and the loop ends after it.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;  // "a,,b" and a trailing comma are harmless

        // The first '=' splits the item, so "name=a=b" gives the key name and the value "a=b".
        const auto eq = item.find('=');
        const auto key = trim(item.substr(0, eq));
        const bool has_value = eq != std::string_view::npos;
        const auto value = has_value ? trim(item.substr(eq + 1)) : std::string_view{};

        const Rule* rule = nullptr;
        for (auto& r : rules())
            if (r.key == key) rule = &r;
        if (!rule)
            return unexpected(fmt::format("ZARVO_SIM: unknown setting \"{}\" (the settings are {})",
                                          item, kKnown));
        // An empty wants marks a flag: a flag given a value, or a valued setting given none, fails
        // before apply runs.
        if (rule->wants.empty()) {
            if (has_value)
                return unexpected(
                    fmt::format("ZARVO_SIM: bad setting \"{}\": {} takes no value", item, key));
        } else if (!has_value) {
            return unexpected(fmt::format("ZARVO_SIM: bad setting \"{}\": {} needs {} ({}=…)", item,
                                          key, rule->wants, key));
        }
        // apply reports a malformed or out-of-range value, and the message repeats what the key
        // takes.
        if (!rule->apply(s, value))
            return unexpected(
                fmt::format("ZARVO_SIM: bad setting \"{}\": {} takes {}", item, key, rule->wants));
    }
    return s;
}

}  // namespace zarvo::sim
