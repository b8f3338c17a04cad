// A network client's message over arbitrary bytes: reading it never crashes, and what it
// yields keeps what the server relies on (finite rates, one line, a rate of attitude events in
// range); a refusal always says why. A line goes on through the check of what the network may
// run: one that passes names no local-only option and no file outside the programs folder.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "commands/registry.hpp"
#include "serve/messages.hpp"
#include "serve/network_lines.hpp"
#include "session/words.hpp"

namespace {

bool finite_or_absent(const std::optional<double>& x) {
    return !x || std::isfinite(*x);
}

// A programs folder with one program in it, so that names can also pass the check.
const std::filesystem::path& programs() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / "serve-messages-fuzz-programs";
        std::filesystem::create_directories(path);
        std::ofstream(path / "sweep.json") << "{}";
        return path;
    }();
    return folder;
}

void check_line(const std::string& text) {
    auto words = vizizaru::session::split_words(text);
    if (!words || words->empty()) return;
    const bool known = vizizaru::commands::find(words->front()) != nullptr;
    auto checked = vizizaru::serve::check_network_line(*words, programs());
    if (!checked) {
        FUZZ_REQUIRE(!checked.error().empty());
        return;
    }
    if (!known) return;  // the session refuses it as for any source
    for (const auto& word : checked->words) {
        if (word == "--") break;  // what follows is no option to the parser
        FUZZ_REQUIRE(word != "--on-arrival" && !word.starts_with("--on-arrival=") &&
                     word != "--plot" && !word.starts_with("--plot="));
        // A word naming a file names one directly inside the folder.
        if (word.starts_with(programs().string())) {
            const std::filesystem::path path(word);
            FUZZ_REQUIRE(path.parent_path() == programs());
            FUZZ_REQUIRE(vizizaru::serve::plain_file_name(path.filename().string()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = vizizaru::serve::parse_message(text);
    if (!got) {
        FUZZ_REQUIRE(!got.error().error.empty());
        FUZZ_REQUIRE(got.error().id.is_null() || got.error().id.is_number() ||
                     got.error().id.is_string());
        return 0;
    }
    FUZZ_REQUIRE(size <= vizizaru::serve::kLargestMessage);
    namespace message = vizizaru::serve::message;
    if (const auto* vel = std::get_if<message::Vel>(&*got)) {
        FUZZ_REQUIRE(finite_or_absent(vel->rates.pan) && finite_or_absent(vel->rates.tilt) &&
                     finite_or_absent(vel->rates.roll));
    } else if (const auto* line = std::get_if<message::Line>(&*got)) {
        FUZZ_REQUIRE(line->text.find('\n') == std::string::npos);
        check_line(line->text);
    } else if (const auto* subscribe = std::get_if<message::Subscribe>(&*got)) {
        FUZZ_REQUIRE(subscribe->attitude >= 0 &&
                     subscribe->attitude <= vizizaru::serve::kFastestAttitude);
    }
    return 0;
}
