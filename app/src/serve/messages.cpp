/*
 * Turns one WebSocket text message into a Message, or into a MessageError that carries the
 * message's id once it could be read. parse_message checks size, UTF-8, JSON and objecthood in
 * that order. It reads "id", then takes the first of "auth", "line" and "op" that is present. An
 * "op" goes to parse_op, which builds each op's struct and passes "record" on to parse_record.
 */
#include "serve/messages.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <optional>

#include <fmt/format.h>

#include "zarvo/numbers.hpp"
#include "zarvo/utf8.hpp"

namespace vizizaru::serve {
namespace {

using nlohmann::json;

// The id defaults to null for errors found before the message's id could be read.
zarvo::unexpected<MessageError> error(std::string text, const json& id = nullptr) {
    return zarvo::unexpected(MessageError{std::move(text), id});
}

// The number at `key`, absent when the key is absent; an error when it is not a finite number.
zarvo::expected<std::optional<double>, std::string> number_at(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::optional<double>{};
    if (!it->is_number() || !std::isfinite(it->get<double>()))
        return zarvo::unexpected(fmt::format("'{}' must be a number", key));
    return std::optional<double>{it->get<double>()};
}

zarvo::expected<Message, MessageError> parse_record(const json& object, const json& id) {
    using Do = message::Record::Do;
    static constexpr std::pair<std::string_view, Do> kWhat[] = {
        {"add", Do::add}, {"undo", Do::undo}, {"clear", Do::clear}, {"list", Do::list},
        {"save", Do::save}};
    const auto what = object.find("do");
    message::Record record;
    record.id = id;
    // A missing or non-string "do" is treated as not found, so it gets the same error as an
    // unknown word.
    const auto found =
        what == object.end() || !what->is_string()
            ? std::end(kWhat)
            : std::find_if(std::begin(kWhat), std::end(kWhat),
                           [&](const auto& w) { return w.first == what->get<std::string>(); });
    if (found == std::end(kWhat))
        return error("'do' must be one of add, undo, clear, list, save", id);
    record.what = found->second;
    // "seconds" and "hold" are checked for every "do", not only add. A wrong type is refused even
    // for list, and an absent key keeps the struct's defaults of 2 and 0.
    for (auto [key, field] : {std::pair{"seconds", &message::Record::seconds},
                              std::pair{"hold", &message::Record::hold}}) {
        auto value = number_at(object, key);
        if (!value) return error(value.error(), id);
        if (*value) record.*field = **value;
    }
    // Only save needs "name"; "overwrite" is optional and stays false unless it is given as a
    // boolean.
    if (record.what == Do::save) {
        const auto name = object.find("name");
        if (name == object.end() || !name->is_string())
            return error("'name' must be the new program's file name", id);
        record.name = name->get<std::string>();
        if (const auto overwrite = object.find("overwrite"); overwrite != object.end()) {
            if (!overwrite->is_boolean()) return error("'overwrite' must be true or false", id);
            record.overwrite = overwrite->get<bool>();
        }
    }
    return record;
}

zarvo::expected<Message, MessageError> parse_op(const json& object, const std::string& op,
                                                const json& id) {
    if (op == "vel") {
        message::Vel vel;
        for (auto [key, axis] :
             {std::pair{"pan", &zarvo::Axes::pan}, std::pair{"tilt", &zarvo::Axes::tilt},
              std::pair{"roll", &zarvo::Axes::roll}}) {
            // Each axis is checked on its own: an absent one is stored as absent, and the first
            // bad one refuses the whole message.
            auto value = number_at(object, key);
            if (!value) return error(value.error(), id);
            vel.rates.*axis = *value;
        }
        const auto seq = object.find("seq");
        // "seq" must be a non-negative JSON integer, so -1 or 12.5 is refused.
        if (seq == object.end() || !seq->is_number_unsigned())
            return error("'seq' must be a whole number counting up", id);
        vel.seq = seq->get<std::uint64_t>();
        return vel;
    }
    if (op == "stop") return message::Stop{};
    if (op == "take") return message::Take{};
    if (op == "release") return message::Release{};
    if (op == "subscribe") {
        auto rate = number_at(object, "attitude");
        if (!rate) return error(rate.error(), id);
        // "attitude" is required, since an absent key fails the `!*rate` test. The range is
        // inclusive: 0 and kFastestAttitude are both accepted.
        if (!*rate || **rate < 0 || **rate > kFastestAttitude)
            return error(fmt::format("'attitude' is events per second, 0 to {}",
                                     zarvo::fmt_num(kFastestAttitude)),
                         id);
        return message::Subscribe{**rate};
    }
    // "t" is echoed as given, of any JSON type, and is null when absent; contains() is checked
    // first because operator[] is used on a const object.
    if (op == "ping") return message::Ping{object.contains("t") ? object["t"] : json(nullptr)};
    if (op == "programs") return message::Programs{id};
    if (op == "picture") {
        const auto name = object.find("name");
        if (name == object.end() || !name->is_string())
            return error("'name' must be a program's file name", id);
        return message::Picture{name->get<std::string>(), id};
    }
    if (op == "record") return parse_record(object, id);
    return error(fmt::format("unknown op '{}'", op), id);
}

}  // namespace

zarvo::expected<Message, MessageError> parse_message(std::string_view text) {
    // Length is checked in bytes before any decoding, so oversized input is refused without being
    // parsed.
    if (text.size() > kLargestMessage)
        return error(fmt::format("the message is longer than {} bytes", kLargestMessage));
    if (!zarvo::valid_utf8(text)) return error("the message is not UTF-8 text");
    // Parsing with exceptions off yields a discarded value on bad JSON rather than throwing.
    const json object = json::parse(text, nullptr, false);
    if (object.is_discarded()) return error("the message is not JSON");
    if (!object.is_object()) return error("a message is a JSON object");

    // "id" is read before the kind of message is chosen, so every later error carries it. An "id"
    // of the wrong type is itself refused with a null id.
    json id = nullptr;
    if (const auto it = object.find("id"); it != object.end()) {
        if (!it->is_number() && !it->is_string()) return error("'id' must be a number or a string");
        id = *it;
    }
    // "auth" wins over "line" and "op" when several keys are present, and the Auth message keeps
    // no id.
    if (const auto it = object.find("auth"); it != object.end()) {
        if (!it->is_string()) return error("'auth' must be the token as a string", id);
        return message::Auth{it->get<std::string>()};
    }
    if (const auto it = object.find("line"); it != object.end()) {
        if (!it->is_string()) return error("'line' must be a string", id);
        auto line = it->get<std::string>();
        // Both '\n' and '\r' are refused so that one message is exactly one session line.
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
            return error("'line' must be one line", id);
        return message::Line{std::move(line), id};
    }
    if (const auto it = object.find("op"); it != object.end()) {
        if (!it->is_string()) return error("'op' must be a string", id);
        return parse_op(object, it->get<std::string>(), id);
    }
    return error("a message has \"auth\", \"line\" or \"op\"", id);
}

}  // namespace vizizaru::serve
