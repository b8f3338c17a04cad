// `vizizaru preset`: saved positions. Listing and forgetting need no gimbal; saving reads where
// it points; going to one is a move to the saved angles.

#include <fmt/format.h>

#include "presets.hpp"
#include "program_output.hpp"
#include "reports.hpp"
#include "run.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru {
namespace {

using Action = command::Preset::Action;

// Each failure this file raises itself is of the invalid kind, including errors passed up as text
// from the preset store.
zarvo::Error invalid(std::string message) {
    return zarvo::Error::invalid(std::move(message));
}

// Building a Store only keeps the path; no file is touched until the store is listed or changed.
// The only failure is that default_file could derive no place from the environment.
zarvo::Result<presets::Store> store() {
    auto file = presets::default_file();
    if (!file)
        return zarvo::fail(invalid(
            "can't tell where to keep presets: set HOME, XDG_STATE_HOME or STATE_DIRECTORY"));
    return presets::Store(*file);
}

// Example: preset 3 named "door" at pan 30, tilt -5, roll 0 reads "3 (door): pan 30, tilt -5, roll
// 0", and without a name "3: pan 30, tilt -5, roll 0". All three axes are always passed, so
// target_text never drops one.
std::string preset_text(const presets::Preset& p) {
    const zarvo::Attitude& a = p.attitude;
    return fmt::format("{}{}: {}", p.number, p.name ? fmt::format(" ({})", *p.name) : "",
                       target_text(a.pan, a.tilt, a.roll));
}

// Listing needs no gimbal and is done at once, returning an empty Prepared. A file that does not
// exist yet lists as empty: {"presets":[]} with json, else the line "no presets saved".
zarvo::Result<Prepared> list(const presets::Store& store, bool json, output::ReplySink& replies) {
    auto all = store.list();
    if (!all) return zarvo::fail(invalid(all.error()));
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : *all) list.push_back(presets::to_json(p));
        replies.json_line(nlohmann::json{{"presets", std::move(list)}});
    } else if (all->empty()) {
        replies.out("no presets saved");
    } else {
        for (const auto& p : *all) replies.out(preset_text(p));
    }
    return Prepared{};
}

// The store and name are taken by value, so the coroutine frame holds its own copies after the
// prepare call has returned.
asio::awaitable<zarvo::Result<void>> save_here(zarvo::Zarvo& gimbal, presets::Store store,
                                               int number, std::optional<std::string> name,
                                               bool json, output::ReplySink& replies) {
    // The connection waits for a first frame; a gimbal that sent no attitude yet gets a moment.
    if (!gimbal.attitude()) co_await gimbal.wait_for_frames(std::chrono::seconds(1));
    // The attitude is read again after the wait. If still none has come, the call fails without
    // touching the file.
    const auto reading = gimbal.attitude();
    if (!reading)
        co_return zarvo::fail(invalid("no attitude has come from the gimbal yet: nothing to save"));
    // What is saved is the attitude the gimbal last reported, not any target it was sent.
    presets::Preset preset{number, std::move(name), reading->attitude};
    // Store::set rewrites the file under its lock. If that fails, the file keeps its earlier
    // presets and nothing is reported as saved.
    if (auto saved = store.set(preset); !saved) co_return zarvo::fail(invalid(saved.error()));
    if (json)
        replies.json_line(nlohmann::json{{"event", "saved"}, {"preset", presets::to_json(preset)}});
    else
        replies.out(fmt::format("saved preset {}", preset_text(preset)));
    co_return zarvo::Result<void>{};
}

}  // namespace

// Checks run in this order: where the file is, then list (which must have no number), then the
// number for every other action, then a name, which only set accepts. Set returns connection work,
// go_to hands over to prepare_move, and remove changes the file and replies right away.
zarvo::Result<Prepared> prepare_preset(const Cli& cli, const command::Preset& cmd,
                                       const zarvo::Cancel& cancel, output::ReplySink& replies) {
    auto presets = store();
    if (!presets) return zarvo::fail(presets.error());
    if (cmd.action == Action::list) {
        if (cmd.number) return zarvo::fail(invalid("preset list takes no number"));
        return list(*presets, cli.json, replies);
    }
    auto number = presets::parse_number(cmd.number);
    if (!number) return zarvo::fail(invalid(number.error()));
    if (cmd.name && cmd.action != Action::set)
        return zarvo::fail(invalid("only preset set takes a name"));

    switch (cmd.action) {
        case Action::set: {
            // No name given becomes an empty string, which check_name turns into "no name" rather
            // than an error.
            auto name = presets::check_name(cmd.name.value_or(""));
            if (!name) return zarvo::fail(invalid(name.error()));
            // The store, number, name and json flag are copied into the work, but replies is
            // captured by reference, so the sink must outlive the connection work.
            return ConnectionWork{[store = *presets, number = *number, name = *name,
                                   json = cli.json, &replies](zarvo::Zarvo& gimbal) {
                return save_here(gimbal, store, number, name, json, replies);
            }};
        }
        case Action::go_to: {
            // The preset is looked up now, while preparing. The move uses the angles saved at this
            // moment even if the file changes before the move runs.
            auto preset = presets->find(*number);
            if (!preset) return zarvo::fail(invalid(preset.error()));
            const zarvo::Attitude& a = preset->attitude;
            // All three saved axes are given to the move, and the command's seconds are passed
            // through unchanged.
            return prepare_move(cli, command::Move{a.pan, a.tilt, a.roll, cmd.seconds}, cancel,
                                replies);
        }
        case Action::remove: {
            if (auto removed = presets->remove(*number); !removed)
                return zarvo::fail(invalid(removed.error()));
            if (cli.json)
                replies.json_line(nlohmann::json{{"event", "deleted"}, {"preset", *number}});
            else
                replies.out(fmt::format("deleted preset {}", *number));
            return Prepared{};
        }
        // List has already returned above; naming it here keeps the switch covering every action.
        case Action::list:
            break;
    }
    return Prepared{};
}

}  // namespace vizizaru
