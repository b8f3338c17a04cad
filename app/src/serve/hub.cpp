/*
 * Sits between network clients and the session engine. Each client that joins gets a role, its own
 * engine source, and a Replies sink that turns the engine's output lines into JSON messages tagged
 * with that client's line ids. Incoming messages reach receive, which dispatches them: text lines
 * are split, checked, bounded and offered to the client's source, while live rates pass through
 * the dead man into a single Stream that the engine polls for rates. The lease decides who may
 * move the gimbal; a lease change, a stop or a lost link ends the stream and, where needed, the
 * running command through the hub's own source. Controllers without a WebSocket join as operators
 * and drive through claim, heard and drive, which reuse the same lease, dead man and stream.
 */
#include "serve/hub.hpp"

#include <cmath>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli.hpp"
#include "commands/registry.hpp"
#include "platform/console.hpp"
#include "presets.hpp"
#include "serve/network_lines.hpp"
#include "serve/program_library.hpp"
#include "session/words.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru::serve {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bad messages in a row after which a client is closed.
constexpr int kBadMessagesInARow = 10;

// Every role other than viewer is named "operator".
json role_name(Role role) {
    return role == Role::viewer ? "viewer" : "operator";
}

// A missing id becomes JSON null, so the pilot key is present as null rather than left out.
json optional_id(std::optional<ClientId> id) {
    return id ? json(*id) : json(nullptr);
}

// An empty id stands for no device and gives null; a device without a name keeps its id with a
// null name.
json device_json(const zarvo::Found& device) {
    if (device.id.empty()) return nullptr;
    return json{{"id", device.id}, {"name", device.name ? json(*device.name) : json(nullptr)}};
}

// The three angles as one object: the shape both the attitude events and status use.
json attitude_json(const zarvo::Attitude& a) {
    return json{{"pan", output::json_number(a.pan)},
                {"tilt", output::json_number(a.tilt)},
                {"roll", output::json_number(a.roll)}};
}

// The numbers after these options of a line, each rewritten by `change`; a value that is not a
// number is left for the command's parser to refuse.
std::vector<std::string> notes_of(std::vector<std::string>& words, const auto& change) {
    // Holds only the axes whose option is followed by a finite number, so `change` sees every
    // other axis as not asked.
    zarvo::Axes given;
    // The index of each axis's value word, with zero meaning none was found; index zero is the
    // command word, so it can never be a value's position.
    std::array<std::size_t, 3> at{};
    const std::array<std::pair<const char*, std::optional<double> zarvo::Axes::*>, 3> axes{
        {{"--pan", &zarvo::Axes::pan}, {"--tilt", &zarvo::Axes::tilt},
         {"--roll", &zarvo::Axes::roll}}};
    // Starts after the command word and stops before the last word, because an option needs a word
    // after it. For {"move","--pan","400"} only i = 1 is checked and at[0] becomes 2; if an option
    // is repeated, the later one wins.
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        for (std::size_t a = 0; a < axes.size(); ++a) {
            if (words[i] != axes[a].first) continue;
            // NaN and infinities are treated like words that are not numbers: neither is clamped
            // and both are left in the line.
            if (auto number = parse_number(words[i + 1]); number && std::isfinite(*number)) {
                given.*(axes[a].second) = *number;
                at[a] = i + 1;
            }
        }
    }
    const Clamped clamped = change(given);
    for (std::size_t a = 0; a < axes.size(); ++a) {
        const auto& value = clamped.axes.*(axes[a].second);
        // Only words that were numbers are rewritten, and only when the change still gives that
        // axis a value. If pan came back as 90, word 2 would become number_text(90).
        if (at[a] && value) words[at[a]] = zarvo::number_text(*value);
    }
    // The notes go back to line(), which sends them as clamped events once the line is accepted.
    return clamped.notes;
}

// A line's command as the command line's parser reads it; nothing for a line it refuses (the
// session reports that, as for any source).
std::optional<Command> command_of(const std::vector<std::string>& words) {
    // The parser expects a full argument list, so a program name goes first.
    std::vector<std::string> args{"vizizaru"};
    args.insert(args.end(), words.begin(), words.end());
    // Whatever help or error text the parser writes is dropped here; a refused line is reported
    // later by the session.
    std::ostringstream out, err;
    auto parsed = parse_command_line(args, out, err);
    if (!parsed.cli) return std::nullopt;
    return std::move(parsed.cli->command);
}

// `preset goto N [--seconds S]` as the move it is, so that the server's bounds apply to it as to
// any move; other preset lines stay as they are. A line the parser refuses is left for the
// session to report, as any other.
zarvo::expected<void, std::string> resolve_preset(std::vector<std::string>& words) {
    const auto parsed = command_of(words);
    const auto* preset = parsed ? std::get_if<command::Preset>(&*parsed) : nullptr;
    // Every line other than preset goto passes through unchanged and successful, including lines
    // the parser refuses.
    if (!preset || preset->action != command::Preset::Action::go_to) return {};
    auto number = presets::parse_number(preset->number);
    if (!number) return zarvo::unexpected(number.error());
    // Without a presets file there is nothing to look the number up in, so the line is refused
    // here rather than offered.
    const auto file = presets::default_file();
    if (!file) return zarvo::unexpected(std::string("the server has no place for presets"));
    auto found = presets::Store(*file).find(*number);
    if (!found) return zarvo::unexpected(found.error());
    const zarvo::Attitude& a = found->attitude;
    // The line becomes a move with the stored angles and the line's own seconds. line() reads the
    // command name after this rewrite, so the move clamp to travel limits applies to it.
    words = {"move",   "--pan",  zarvo::number_text(a.pan),  "--tilt",    zarvo::number_text(a.tilt),
             "--roll", zarvo::number_text(a.roll), "--seconds", zarvo::number_text(preset->seconds)};
    return {};
}

// The keyframes of the program a `play` line runs, for the time its progress has left.
std::optional<std::vector<zarvo::Keyframe>> program_of(const std::vector<std::string>& words) {
    const auto parsed = command_of(words);
    const auto* play = parsed ? std::get_if<command::Play>(&*parsed) : nullptr;
    // A play with its check flag, or a program that does not load, gives no keyframes; its
    // progress events then carry no time left.
    if (!play || play->check) return std::nullopt;
    auto program = zarvo::Program::load(play->program);
    if (!program) return std::nullopt;
    return std::move(program->keyframes);
}

}  // namespace

void access_log(std::string_view text) {
    // Access messages go to the error stream with a "serve: " prefix.
    platform::console::err(fmt::format("serve: {}", text));
}

std::string_view link_state_name(LinkState state) {
    switch (state) {
        case LinkState::searching:
            return "searching";
        case LinkState::connected:
            return "connected";
        case LinkState::lost:
            return "lost";
    }
    // Reached only for a value outside the enumeration, which falls back to "searching".
    return "searching";
}

struct Hub::Client {
    ClientId id = 0;
    Role role = Role::operator_;
    // The peer text, used only in access messages.
    std::string peer;
    // Not owned: the hub sends messages, attitude events and a close through it.
    ClientLink* link = nullptr;
    // Owned here. The client's engine source writes into it, so it must exist before the source is
    // opened.
    std::unique_ptr<Replies> replies;
    std::optional<session::SourceHandle> source;
    // Line numbers are per client and start at 1. A number is used up even when the line is then
    // refused by the queue.
    std::uint64_t next_line = 1;
    std::map<std::uint64_t, json> ids;  // the ids of its lines waiting or running, by number
    std::set<std::uint64_t> preset_changes;  // those of its lines that save or delete a preset
    std::map<std::uint64_t, std::vector<zarvo::Keyframe>> playing;  // its play lines' programs
    // Replaced on each subscribe; cancelling it ends that subscription's coroutine.
    zarvo::Cancel attitude_stop;        // ends its attitude events
    // Clamp notes for live rates are sent once per stream; the stream's end resets this flag.
    bool clamp_told = false;            // for the running stream
    // Reset by every well-formed message; refuse() closes the client when it reaches
    // kBadMessagesInARow.
    int bad_in_a_row = 0;
    // A stop came while it held the lease: rates already on their way from it must not start
    // the axes again, so its rates are refused until it lets go (rates of all zeros).
    bool halted = false;
    // Makes the "let go" error go out once per halt; halt_pilot clears it.
    bool halt_told = false;
};

// The replies to one client's lines, as messages: each output object of a line as
// {"output":…,"id":…}, its done object with the line's id. The engine runs one line at a time,
// in the order they came, so output belongs to the earliest line of the client not yet done,
// unless the engine says it answers a line out of turn (`status`).
class Hub::Replies final : public output::ReplySink {
  public:
    // Keeps the client's id rather than a pointer: each call looks the client up, so output for a
    // client that has left is dropped.
    Replies(Hub& hub, ClientId client) : hub_(hub), client_(client) {}

    void out(std::string_view line) override {
        // Parsed without exceptions; output that is not JSON is passed on as a plain string.
        json object = json::parse(line, nullptr, false);
        if (object.is_discarded()) object = std::string(line);
        Client* client = hub_.find(client_);
        if (!client) return;
        // A done object ends its line: the line's id replaces the engine's number, and the line's
        // bookkeeping is cleared before the reply goes out.
        if (object.is_object() && object.contains("done") && object.contains("line")) {
            const auto number = object["line"].get<std::uint64_t>();
            auto found = client->ids.find(number);
            if (found == client->ids.end()) return;  // the server's own stop
            object["id"] = found->second;
            client->ids.erase(found);
            client->playing.erase(number);
            // The presets event goes to everyone only when a set or delete line finishes with "ok"
            // true; a missing "ok" counts as false.
            const bool presets_changed =
                client->preset_changes.erase(number) > 0 && object.value("ok", false);
            hub_.send(client_, object);
            if (presets_changed) hub_.broadcast(json{{"event", "presets"}});
            return;
        }
        // Progress is broadcast with the client's id, and the object is also sent to the client
        // itself below as ordinary output.
        if (object.is_object() && object.contains("keyframe") && object.contains("of")) {
            json progress{{"event", "progress"},
                          {"keyframe", object["keyframe"]},
                          {"of", object["of"]},
                          {"client", client_}};
            if (auto left = seconds_left(*client, object)) progress["left"] = *left;
            hub_.broadcast(progress);
        }
        json id = client->ids.empty() ? json(nullptr) : client->ids.begin()->second;
        if (answering_) {
            auto found = client->ids.find(*answering_);
            id = found == client->ids.end() ? json(nullptr) : found->second;
        }
        hub_.send(client_, json{{"output", std::move(object)}, {"id", id}});
    }
    void err(std::string_view line) override {
        // Log lines carry no id.
        hub_.send(client_, json{{"log", std::string(line)}});
    }
    // The number stays set until the engine changes it again.
    void answering(std::optional<std::uint64_t> number) override { answering_ = number; }

  private:
    // The seconds a program has left when one of its keyframes begins to move or to hold.
    static std::optional<double> seconds_left(const Client& client, const json& event) {
        // The playing program is taken to be the client's oldest line, the one the engine is
        // running.
        if (client.ids.empty()) return std::nullopt;
        const auto playing = client.playing.find(client.ids.begin()->first);
        const auto keyframe = event.find("keyframe");
        if (playing == client.playing.end() || keyframe == event.end() ||
            !keyframe->is_number_unsigned())
            return std::nullopt;
        const auto& keyframes = playing->second;
        // Keyframes in events count from 1. A 0 would wrap to the largest size_t and fail the
        // bounds check below.
        const std::size_t index = keyframe->get<std::size_t>() - 1;
        if (index >= keyframes.size()) return std::nullopt;
        // With keyframes (duration 2, hold 1) and (3, 0.5): a moving event for keyframe 1 gives 2
        // + 1 + 3 + 0.5 = 6.5 seconds, and a holding event for it gives 1 + 3.5 = 4.5.
        double left = event.value("event", "") == "holding" ? keyframes[index].hold
                                                            : keyframes[index].duration +
                                                                  keyframes[index].hold;
        for (std::size_t i = index + 1; i < keyframes.size(); ++i)
            left += keyframes[i].duration + keyframes[i].hold;
        return left;
    }

    Hub& hub_;
    ClientId client_;
    std::optional<std::uint64_t> answering_;
};

// The pilot's live rates, streaming. The hub may be gone before the engine lets go of it:
// `hub` is null then.
struct Hub::Stream {
    // Set to null by the destructor, so callbacks that outlive the hub do nothing.
    Hub* hub = nullptr;
    ClientId pilot = 0;
    zarvo::Cancel cancel;
    // Once true, the rates callback gives no more rates, which ends the live drive on the engine's
    // side.
    bool over = false;
};

Hub::Hub(session::Engine& engine, Rules rules, asio::any_io_executor executor,
         zarvo::Cancel ending)
    : engine_(engine),
      rules_(std::move(rules)),
      executor_(std::move(executor)),
      ending_(std::move(ending)),
      dead_man_(rules_.deadman) {
    // The hub's own source, used for stop(0); its output is discarded.
    own_.emplace(engine_.open_source(output::discard()));
    // Captures this, which is why the destructor clears the callback first.
    engine_.on_running([this](const std::optional<session::Line>& line) { running_changed(line); });
}

Hub::~Hub() {
    engine_.on_running({});
    // The engine may still hold the stream's callbacks, so the stream is disowned and cancelled
    // rather than simply dropped.
    if (stream_) {
        stream_->hub = nullptr;
        stream_->over = true;
        stream_->cancel.cancel();
    }
    // Attitude coroutines hold a raw hub pointer; after each wait they check their token before
    // using it.
    for (auto& [id, client] : clients_) client->attitude_stop.cancel();
}

Hub::Client* Hub::find(ClientId client) {
    auto found = clients_.find(client);
    return found == clients_.end() ? nullptr : found->second.get();
}

void Hub::send(ClientId client, const json& message) {
    // The replace handler turns invalid UTF-8 into replacement characters instead of letting dump
    // throw.
    if (Client* c = find(client)) c->link->send(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Hub::broadcast(const json& message) {
    // Serialized once, and the same text goes to every client.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    for (auto& [id, client] : clients_) client->link->send(text);
}

void Hub::error(ClientId client, std::string text, const json& id) {
    json message{{"error", std::move(text)}};
    // A null id leaves the key out entirely.
    if (!id.is_null()) message["id"] = id;
    send(client, message);
}

ClientId Hub::join(Role role, std::string peer, ClientLink& link) {
    // Ids only increase, so a client that leaves never hands its id to a later one.
    const ClientId id = next_client_++;
    auto client = std::make_unique<Client>();
    client->id = id;
    client->role = role;
    client->peer = std::move(peer);
    client->link = &link;
    client->replies = std::make_unique<Replies>(*this, id);
    client->source.emplace(engine_.open_source(*client->replies));
    // Lets running_changed and lease_changed tell which client owns the line the engine runs.
    by_source_[client->source->id()] = id;
    access_log(fmt::format("client {} ({}) joined as {}", id, client->peer,
                           role == Role::viewer ? "viewer" : "operator"));
    clients_.emplace(id, std::move(client));

    // Only axes with a window appear in the hello's limits.
    json limits = json::object();
    for (auto [name, window] : {std::pair{"pan", rules_.limits.pan},
                                std::pair{"tilt", rules_.limits.tilt},
                                std::pair{"roll", rules_.limits.roll}})
        if (window) limits[name] = json::array({window->min, window->max});
    // Gives a new client the whole current state, so it need not wait for events to learn it.
    send(id, json{{"event", "hello"},
                  {"client", id},
                  {"role", role_name(role)},
                  {"deadman", std::chrono::duration<double>(rules_.deadman).count()},
                  {"max_speed", rules_.max_speed ? json(*rules_.max_speed) : json(nullptr)},
                  {"limits", limits},
                  {"link", link_state_name(link_)},
                  {"device", link_ == LinkState::connected ? device_json(engine_.device()) : nullptr},
                  {"pilot", optional_id(lease_.pilot())},
                  {"running", running_ ? *running_ : json(nullptr)},
                  {"programs", rules_.programs.has_value()},
                  {"recording", to_json(recording_)}});
    return id;
}

void Hub::leave(ClientId id) {
    Client* client = find(id);
    if (!client) return;
    client->attitude_stop.cancel();
    // The lease is given up before the client is erased, so its stream and running command end,
    // and the lease broadcast still reaches it.
    if (auto change = lease_.gone(id)) lease_changed(*change);
    by_source_.erase(client->source->id());
    access_log(fmt::format("client {} ({}) left", id, client->peer));
    controllers_.erase(id);
    // Its waiting lines go with its source, and its running command ends.
    clients_.erase(id);
}

void Hub::refuse(ClientId id, const MessageError& refused) {
    Client* client = find(id);
    if (!client) return;
    error(id, refused.error, refused.id);
    // Uses == rather than >=, so the close happens once; later bad messages still get their error
    // replies.
    if (++client->bad_in_a_row == kBadMessagesInARow) {  // once: the close is under way
        access_log(fmt::format("client {} closed: {} bad messages in a row", id,
                               kBadMessagesInARow));
        client->link->close("too many bad messages");
    }
}

void Hub::receive(ClientId id, const Message& message) {
    Client* client = find(id);
    if (!client) return;
    // Any well-formed message breaks the run of bad ones.
    client->bad_in_a_row = 0;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, message::Auth>) {
                // An auth message from a client that has already joined is answered with an error.
                error(id, "already authenticated");
            } else if constexpr (std::is_same_v<M, message::Line>) {
                line(*client, m);
            } else if constexpr (std::is_same_v<M, message::Vel>) {
                vel(*client, m);
            } else if constexpr (std::is_same_v<M, message::Stop>) {
                stop_from(*client);
            } else if constexpr (std::is_same_v<M, message::Take>) {
                take(*client);
            } else if constexpr (std::is_same_v<M, message::Release>) {
                release(*client);
            } else if constexpr (std::is_same_v<M, message::Subscribe>) {
                subscribe(*client, m.attitude);
            } else if constexpr (std::is_same_v<M, message::Ping>) {
                send(id, json{{"pong", m.t}});
            } else if constexpr (std::is_same_v<M, message::Programs>) {
                programs(*client, m);
            } else if constexpr (std::is_same_v<M, message::Picture>) {
                picture(*client, m);
            } else if constexpr (std::is_same_v<M, message::Record>) {
                record(*client, m);
            }
        },
        message);
}

// --- Lines

void Hub::line(Client& client, const message::Line& given) {
    auto words = session::split_words(given.text);
    // A line that cannot be split or has no words gets an error, with the line's id, and is never
    // offered.
    if (!words) return error(client.id, words.error(), given.id);
    if (words->empty()) return error(client.id, "the line is empty", given.id);
    auto checked = check_network_line(std::move(*words), rules_.programs);
    if (!checked) return error(client.id, checked.error(), given.id);
    // The preset rewrite happens before the name is read, so a goto is bounded and checked as the
    // move it became.
    if (checked->words.front() == "preset") {
        auto resolved = resolve_preset(checked->words);
        if (!resolved) return error(client.id, resolved.error(), given.id);
    }
    const std::string name = checked->words.front();
    // The lease check and the server-stopping check apply only to lines that move the gimbal.
    if (checked->moves_gimbal) {
        if (auto may = lease_.may_move(client.id); !may)
            return error(client.id, may.error(), given.id);
        if (ending_.is_cancelled()) return error(client.id, "the server is stopping", given.id);
    }
    if (checked->needs_link && link_ != LinkState::connected)
        return error(client.id, "no gimbal is connected: the server is looking for it", given.id);

    // The server's bounds on what the line asks.
    std::vector<std::string> notes;
    const bool limited = rules_.limits.any();
    // With travel limits, speed and play are refused outright, since only move targets are clamped
    // here.
    if (limited && checked->moves_gimbal && (name == "speed" || name == "play"))
        return error(client.id,
                     fmt::format("{} is refused while the server keeps travel limits: drive with "
                                 "vel (it stops at the edges) or move",
                                 name),
                     given.id);
    if (limited && name == "move")
        notes = notes_of(checked->words,
                         [&](const zarvo::Axes& a) { return clamp_target(a, rules_.limits); });
    // Speed is clamped whether or not there are travel limits: to max_speed, or to kAxisLimit when
    // the server has none.
    if (name == "speed")
        notes = notes_of(checked->words, [&](const zarvo::Axes& a) {
            return clamp_rates(a, rules_.max_speed.value_or(zarvo::kAxisLimit));
        });
    // ids counts this client's waiting and running lines; the check comes after clamping, so a
    // refused line sends no clamp notes.
    if (client.ids.size() >= kLinesPerClient)
        return error(client.id,
                     fmt::format("{} of your lines already wait: wait for their done first",
                                 kLinesPerClient),
                     given.id);
    for (const auto& note : notes)
        send(client.id, json{{"event", "clamped"}, {"note", note}, {"id", given.id}});

    // The id is recorded before offering, and removed again if the source does not queue the line.
    const std::uint64_t number = client.next_line++;
    client.ids[number] = given.id;
    if (name == "play")
        if (auto program = program_of(checked->words)) client.playing[number] = std::move(*program);
    if (name == "preset" && checked->words.size() > 1 &&
        (checked->words[1] == "set" || checked->words[1] == "delete"))
        client.preset_changes.insert(number);
    // Only a bare "stop" halts the pilot and ends the stream; a stop with arguments is offered
    // like any other line.
    const bool stop = checked->words.size() == 1 && name == "stop";
    session::Line line{number, session::join_words(checked->words), false};
    switch (client.source->offer(std::move(line))) {
        case session::Offered::queued:
            // The halt happens only once the stop is queued; the engine then runs the stop line
            // itself.
            if (stop) {
                halt_pilot();
                end_stream();
                access_log(fmt::format("client {} stops", client.id));
                broadcast(json{{"event", "stopped"}, {"by", client.id}});
            }
            break;
        case session::Offered::full:
            client.ids.erase(number);
            error(client.id, "the server's queue of lines is full: try again shortly", given.id);
            break;
        case session::Offered::over:
            client.ids.erase(number);
            // The source is closed: nothing is sent back.
            break;
    }
}

// --- Live rates

void Hub::vel(Client& client, const message::Vel& vel) {
    // Errors about live rates carry no id.
    if (auto may = lease_.may_move(client.id); !may) return error(client.id, may.error());
    // Rates that come while the server winds down start nothing: its stop frames are the last.
    if (ending_.is_cancelled()) return end_stream();
    if (link_ != LinkState::connected)
        return error(client.id, "no gimbal is connected: the server is looking for it");
    if (client.halted) {
        const zarvo::Axes& r = vel.rates;
        const bool let_go = r.pan.value_or(0) == 0 && r.tilt.value_or(0) == 0 &&
                            r.roll.value_or(0) == 0;
        if (!let_go) {
            // std::exchange sends the error on the first refused rates after a halt, and stays
            // quiet after that.
            if (!std::exchange(client.halt_told, true))
                error(client.id, "the gimbal was stopped: let go (rates of all zeros) before "
                                 "driving again");
            return;
        }
        client.halted = false;
    }
    // Rates are first held to kAxisLimit and then to max_speed, and the notes of both steps are
    // kept.
    Clamped clamped = clamp_rates(vel.rates, zarvo::kAxisLimit);
    if (rules_.max_speed) {
        Clamped capped = clamp_rates(clamped.axes, *rules_.max_speed);
        clamped.axes = capped.axes;
        clamped.notes.insert(clamped.notes.end(), capped.notes.begin(), capped.notes.end());
    }
    // Notes go out once per stream, not once per message.
    if (!clamped.notes.empty() && !client.clamp_told) {
        client.clamp_told = true;
        for (const auto& note : clamped.notes)
            send(client.id, json{{"event", "clamped"}, {"note", note}});
    }
    switch (dead_man_.feed(vel.seq, clamped.axes, Clock::now())) {
        case DeadMan::Verdict::start:
            start_stream(client);
            break;
        case DeadMan::Verdict::stop:
            end_stream();
            break;
        case DeadMan::Verdict::change:
            // A stream whose stop frames are under way takes no more rates: start again.
            if (!stream_) start_stream(client);
            break;
        case DeadMan::Verdict::idle:
        case DeadMan::Verdict::dropped:
            break;
    }
}

void Hub::start_stream(Client& client) {
    // The old stream is marked over and cancelled. Its ended callback then sees that stream_ is no
    // longer it and leaves the new stream alone.
    if (stream_) {
        stream_->over = true;
        stream_->cancel.cancel();
    }
    // Shared with the engine's callbacks, so the stream stays valid after stream_ moves on or the
    // hub is gone.
    auto stream = std::make_shared<Stream>();
    stream->hub = this;
    stream->pilot = client.id;
    stream_ = stream;
    auto live = std::make_shared<session::Live>();
    live->rates = [stream](Clock::time_point now) -> std::optional<zarvo::Axes> {
        if (stream->over || !stream->hub) return std::nullopt;
        return stream->hub->rates_at(*stream, now);
    };
    live->ended = [stream](const zarvo::Result<void>& outcome) {
        Hub* hub = stream->hub;
        if (!hub) return;
        // A cancelled stream is an expected end and is not reported to the pilot.
        if (!outcome && !outcome.error().is(zarvo::Error::Kind::Cancelled))
            hub->error(stream->pilot, fmt::format("the stream ended: {}", outcome.error().display()));
        if (hub->stream_ == stream) {
            hub->stream_.reset();
            hub->dead_man_.end();
        }
        // The next stream may tell its clamp notes again.
        if (Client* pilot = hub->find(stream->pilot)) pilot->clamp_told = false;
    };
    client.source->live(std::move(live), stream->cancel);
}

std::optional<zarvo::Axes> Hub::rates_at(Stream& stream, Clock::time_point now) {
    // Checked on every tick the engine asks for. Once the pilot's rates are too old, the stream
    // ends, everyone is told, and the dead man forgets the rates.
    if (dead_man_.stale(now)) {
        access_log(fmt::format("client {}: no rates for {} ms, the dead man stops the axes",
                               stream.pilot,
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   dead_man_.timeout())
                                   .count()));
        broadcast(json{{"event", "stale"}, {"client", stream.pilot}});
        stream.over = true;
        dead_man_.end();
        return std::nullopt;
    }
    auto rates = dead_man_.rates();
    // No rates left, for example after the dead man's end(), ends the stream.
    if (!rates) {
        stream.over = true;
        return std::nullopt;
    }
    // With travel limits, rates are bounded against the latest attitude on each tick; without a
    // reading they pass unchanged.
    if (rules_.limits.any()) {
        if (auto reading = engine_.attitude())
            return stop_at_edges(*rates, reading->attitude, rules_.limits);
    }
    return *rates;
}

void Hub::end_stream() {
    if (stream_) {
        stream_->over = true;
        stream_->cancel.cancel();
        stream_.reset();
    }
    // The dead man ends even when no stream runs, so the next rates start afresh.
    dead_man_.end();
}

// --- Lease and stops

void Hub::take(Client& client) {
    auto taken = lease_.take(client.id, client.role);
    if (!taken) return error(client.id, taken.error());
    // An empty change means the lease did not move, and nothing is broadcast.
    if (*taken) lease_changed(**taken);
}

void Hub::release(Client& client) {
    if (auto change = lease_.release(client.id)) lease_changed(*change);
}

// The old pilot's motion ends with its lease: its stream, and its running command with the
// lines waiting (a stop reported to each line's client).
void Hub::lease_changed(const LeaseChange& change) {
    if (change.from) {
        end_stream();
        const auto status = engine_.status();
        if (status.running) {
            // Only a command from the old pilot's source is stopped, through the hub's own source;
            // other clients' commands keep running.
            auto owner = by_source_.find(status.running->source);
            if (owner != by_source_.end() && owner->second == *change.from) own_->stop(0);
        }
    }
    dead_man_.new_pilot();
    // The new pilot's dead man timeout: a controller's watchdog, or the rules' deadman for
    // everyone else.
    pilot_timeout(change.to);
    if (change.from && change.to)
        access_log(fmt::format("client {} takes the lease from client {}", *change.to, *change.from));
    else if (change.to)
        access_log(fmt::format("client {} takes the lease", *change.to));
    else if (change.from)
        access_log(fmt::format("client {} gives up the lease", *change.from));
    broadcast(json{{"event", "lease"}, {"pilot", optional_id(change.to)}});
}

void Hub::stop_from(Client& client) {
    access_log(fmt::format("client {} stops", client.id));
    stop_motion();
    broadcast(json{{"event", "stopped"}, {"by", client.id}});
}

void Hub::stop(std::string_view who) {
    access_log(fmt::format("{} stops", who));
    stop_motion();
    // HTTP stops have no client id, so "by" is "http".
    broadcast(json{{"event", "stopped"}, {"by", "http"}});
}

void Hub::stop_motion() {
    // The halt comes first, so that rates already on their way are refused; then the stream and
    // the running command end.
    halt_pilot();
    end_stream();
    own_->stop(0);
}

void Hub::halt_pilot() {
    // Only the pilot is halted; other clients cannot send rates while it holds the lease.
    if (const auto pilot = lease_.pilot())
        if (Client* client = find(*pilot)) {
            client->halted = true;
            client->halt_told = false;
        }
}

// --- Controllers without a WebSocket

ClientId Hub::join_controller(std::string peer, ClientLink& link, Clock::duration watchdog) {
    const ClientId id = join(Role::operator_, std::move(peer), link);
    // A controller starts as heard now, with its rate sequence at zero.
    controllers_[id] = Controller{watchdog, Clock::now(), 0};
    return id;
}

void Hub::pilot_timeout(std::optional<ClientId> pilot) {
    const auto controller = pilot ? controllers_.find(*pilot) : controllers_.end();
    // For example, a controller joined with a 500 ms watchdog gets a dead man that goes stale
    // after 500 ms of silence.
    dead_man_ =
        DeadMan(controller != controllers_.end() ? controller->second.watchdog : rules_.deadman);
}

bool Hub::claim(ClientId id) {
    Client* client = find(id);
    if (!client) return false;
    // The current pilot keeps its claim.
    if (lease_.is_pilot(id)) return true;
    if (const auto pilot = lease_.pilot()) {
        // A controller gone silent does not keep others out: there is no release in its
        // protocol.
        const auto holder = controllers_.find(*pilot);
        if (holder == controllers_.end()) return false;
        // A controller heard within its watchdog keeps the lease, and a WebSocket pilot, which is
        // not a controller, always keeps it.
        if (Clock::now() - holder->second.heard < holder->second.watchdog) return false;
    }
    take(*client);
    // take can be refused, and then the claim fails.
    return lease_.is_pilot(id);
}

void Hub::heard(ClientId id) {
    auto controller = controllers_.find(id);
    if (controller == controllers_.end()) return;
    controller->second.heard = Clock::now();
    // The same rates again keep a running drive fresh.
    if (lease_.is_pilot(id) && stream_ && stream_->pilot == id && dead_man_.rates())
        dead_man_.feed(++controller->second.seq, *dead_man_.rates(), Clock::now());
}

bool Hub::drive(ClientId id, const zarvo::Axes& rates) {
    Client* client = find(id);
    auto controller = controllers_.find(id);
    if (!client || controller == controllers_.end()) return false;
    // Each controller numbers its rates itself, in increasing order, for the dead man.
    vel(*client, message::Vel{rates, ++controller->second.seq});
    const bool let_go =
        rates.pan.value_or(0) == 0 && rates.tilt.value_or(0) == 0 && rates.roll.value_or(0) == 0;
    // False when the rates are refused because the pilot is halted and they are not all zeros.
    return let_go || !client->halted;
}

void Hub::controller_line(ClientId id, std::string text, bool moves) {
    Client* client = find(id);
    if (!client) return;
    // A line from the controller ends its own live drive first.
    if (stream_ && stream_->pilot == id) end_stream();
    // A moving line from the pilot that still has lines waiting stops the running command first.
    if (moves && lease_.is_pilot(id) && !client->ids.empty()) own_->stop(0);
    // Controller lines carry a null id, so their replies and errors have none.
    line(*client, message::Line{std::move(text), nullptr});
}

void Hub::halt(ClientId id) {
    if (Client* client = find(id)) stop_from(*client);
}

std::optional<zarvo::Attitude> Hub::attitude() const {
    // No attitude while the link is down, even if the engine still holds an old reading.
    if (link_ != LinkState::connected) return std::nullopt;
    if (auto reading = engine_.attitude()) return reading->attitude;
    return std::nullopt;
}

// --- Events

void Hub::subscribe(Client& client, double rate) {
    // Any earlier subscription ends first; a rate of 0 or below only unsubscribes.
    client.attitude_stop.cancel();
    client.attitude_stop = zarvo::Cancel{};
    if (rate <= 0) return;
    // A rate of 10 gives a period of 100 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    // Its own copies: it may outlive the client by one tick. One wait on the token for the
    // whole subscription cancels the timer, rather than a wait raced with each tick: a wait
    // abandoned costs an exception, for every tick of every client.
    auto events = [](Hub* hub, ClientId id, Clock::duration period,
                     zarvo::Cancel stop) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor);
        auto watch = [](zarvo::Cancel stop,
                        std::weak_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
            // Waits once on the token for the whole subscription; the weak pointer allows for the
            // loop having finished and freed the timer.
            co_await stop.cancelled();
            if (auto alive = timer.lock()) alive->cancel();
        };
        asio::co_spawn(executor, watch(stop, timer), asio::detached);
        std::optional<Clock::time_point> last;
        auto tick = Clock::now();
        for (;;) {
            // The token is checked before and after each wait: a cancelled wait returns without a
            // tick.
            if (stop.is_cancelled()) co_return;
            timer->expires_at(tick);
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (stop.is_cancelled()) co_return;
            tick += period;
            // With a 100 ms period and a 350 ms stall, the next tick is set to now plus 100 ms,
            // rather than three ticks firing back to back.
            if (tick < Clock::now()) tick = Clock::now() + period;  // no burst after a stall
            auto reading = hub->engine_.attitude();
            // A reading with the same timestamp as the last one sent is skipped, so events follow
            // new readings only.
            if (!reading || reading->at == last) continue;
            last = reading->at;
            Client* client = hub->find(id);
            if (!client) co_return;
            json event = attitude_json(reading->attitude);
            event["event"] = "attitude";
            // When the gimbal reported it, on the server's monotonic clock (seconds): the gaps
            // between readings, and on the server's machine their age.
            event["t"] = std::round(std::chrono::duration<double>(reading->at.time_since_epoch())
                                        .count() * 1000) / 1000;
            // Sent through the link's attitude channel, not through send().
            client->link->attitude(event.dump());
        }
    };
    asio::co_spawn(executor_, events(this, client.id, period, client.attitude_stop),
                   asio::detached);
}

void Hub::running_changed(const std::optional<session::Line>& line) {
    // No line means nothing runs any more.
    if (!line) {
        running_.reset();
        broadcast(json{{"event", "running"}, {"command", nullptr}, {"client", nullptr}});
        return;
    }
    auto owner = by_source_.find(line->source);
    // A line from the hub's own source, or from a client that has left, shows a null client.
    const json client = owner == by_source_.end() ? json(nullptr) : json(owner->second);
    // Kept so that hello and status can report what runs.
    running_ = json{{"command", session::command_name(*line)}, {"client", client}};
    broadcast(json{{"event", "running"},
                   {"command", session::command_name(*line)},
                   {"client", client}});
}

void Hub::set_link(LinkState state) {
    // A repeated state is ignored: no log and no event.
    if (state == link_) return;
    link_ = state;
    if (state == LinkState::connected)
        access_log(fmt::format("connected to {} ({})", engine_.device().label(),
                               engine_.device().id));
    else if (state == LinkState::lost)
        access_log("the link to the gimbal is lost: looking for it again");
    // Searching and lost both end the live drive.
    if (state != LinkState::connected) end_stream();
    broadcast(json{{"event", "link"},
                   {"state", link_state_name(state)},
                   {"device", state == LinkState::connected ? device_json(engine_.device())
                                                            : json(nullptr)}});
}

json Hub::status() const {
    json attitude = nullptr;
    if (link_ == LinkState::connected)
        if (auto reading = engine_.attitude()) attitude = attitude_json(reading->attitude);
    return json{{"link", link_state_name(link_)},
                {"device", link_ == LinkState::connected ? device_json(engine_.device()) : nullptr},
                {"attitude", attitude},
                {"pilot", optional_id(lease_.pilot())},
                {"running", running_ ? *running_ : json(nullptr)},
                {"clients", clients_.size()}};
}

}  // namespace vizizaru::serve

namespace vizizaru::serve {

// --- The programs folder and the recording

void Hub::programs(Client& client, const message::Programs& asked) {
    // Listing needs a programs folder from the server's rules.
    if (!rules_.programs)
        return error(client.id, "the server has no programs folder (serve --programs DIR)",
                     asked.id);
    auto listed = list_programs(*rules_.programs);
    if (!listed) return error(client.id, listed.error(), asked.id);
    send(client.id, json{{"programs", to_json(*listed)}, {"id", asked.id}});
}

void Hub::picture(Client& client, const message::Picture& asked) {
    if (!rules_.programs)
        return error(client.id, "the server has no programs folder (serve --programs DIR)",
                     asked.id);
    // The picture comes back as SVG text, with the name echoed.
    auto svg = program_picture(*rules_.programs, asked.name);
    if (!svg) return error(client.id, svg.error(), asked.id);
    send(client.id, json{{"picture", std::move(*svg)}, {"name", asked.name}, {"id", asked.id}});
}

void Hub::record(Client& client, const message::Record& asked) {
    using Do = message::Record::Do;
    // Viewers cannot change the recording, and also cannot list it through this message.
    if (client.role == Role::viewer)
        return error(client.id, "a viewer cannot record programs", asked.id);
    // The answer goes only to the asker, while changed() also tells every client the new
    // keyframes.
    auto answer = [&] {
        send(client.id, json{{"recording", to_json(recording_)}, {"id", asked.id}});
    };
    auto changed = [&] {
        answer();
        broadcast(json{{"event", "recording"}, {"keyframes", to_json(recording_)}});
    };
    switch (asked.what) {
        case Do::list:
            return answer();
        case Do::clear:
            recording_.clear();
            return changed();
        case Do::undo:
            // Undo removes the last keyframe added.
            if (recording_.empty()) return error(client.id, "nothing recorded to remove", asked.id);
            recording_.pop_back();
            return changed();
        case Do::add: {
            if (recording_.size() >= kMostRecorded)
                return error(client.id,
                             fmt::format("a recording holds at most {} keyframes", kMostRecorded),
                             asked.id);
            // Adding needs a connected link and a reading; the keyframe takes the current
            // attitude.
            const auto reading =
                link_ == LinkState::connected ? engine_.attitude() : std::nullopt;
            if (!reading)
                return error(client.id, "no attitude from the gimbal: nothing to add", asked.id);
            auto keyframe = recorded_keyframe(reading->attitude, asked.seconds, asked.hold);
            if (!keyframe) return error(client.id, keyframe.error(), asked.id);
            recording_.push_back(*keyframe);
            return changed();
        }
        case Do::save: {
            if (!rules_.programs)
                return error(client.id,
                             "the server has no programs folder to save in (serve --programs DIR)",
                             asked.id);
            // The recording stays in place after a save, so it can be saved again or extended.
            auto saved = save_recording(*rules_.programs, asked.name, recording_, asked.overwrite);
            if (!saved) return error(client.id, saved.error(), asked.id);
            // Built only so the answer can report the recording's total time.
            zarvo::Program program;
            program.keyframes = recording_;
            access_log(fmt::format("client {} saved the program {}", client.id, *saved));
            send(client.id, json{{"saved", *saved},
                                 {"keyframes", recording_.size()},
                                 {"duration", output::json_number(program.total_seconds())},
                                 {"id", asked.id}});
            return;
        }
    }
}

}  // namespace vizizaru::serve
