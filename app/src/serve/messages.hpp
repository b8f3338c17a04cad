#pragma once
// The messages a network client sends, one JSON object per WebSocket message, read into what
// they ask. Anything else is an error the client is told about (with the message's "id" when
// one could be read), and the connection stays usable.
//
//   {"auth":"TOKEN"}                                   first, within the time allowed
//   {"line":"move --pan 30 --seconds 2","id":7}         a session line; its done carries the id
//   {"op":"vel","pan":20,"tilt":-5,"roll":0,"seq":12}  live rates, degrees per second
//   {"op":"stop"}  {"op":"take"}  {"op":"release"}
//   {"op":"subscribe","attitude":20}                   attitude events per second, 0 for none
//   {"op":"ping","t":1234.5}                           answered at once with the same t
//   {"op":"programs","id":1}                           the programs folder, each checked
//   {"op":"picture","name":"pan.json","id":2}          a program's SVG picture
//   {"op":"record","do":"add","seconds":2,"hold":0}    the recording: add, undo, clear, list, save

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zarvo/expected.hpp"
#include "zarvo/gimbal.hpp"

namespace vizizaru::serve {

inline constexpr std::size_t kLargestMessage = 16 * 1024;
inline constexpr double kFastestAttitude = 50;  // events per second a client may ask for

namespace message {
struct Auth {
    std::string token;
};
struct Line {
    std::string text;
    nlohmann::json id;  // as the client gave it (a number or a string), null when absent
};
struct Vel {
    zarvo::Axes rates;  // absent axes stay absent: they count as 0
    std::uint64_t seq = 0;
};
struct Stop {};
struct Take {};
struct Release {};
struct Subscribe {
    double attitude = 0;
};
struct Ping {
    nlohmann::json t;
};
struct Programs {
    nlohmann::json id;
};
struct Picture {
    std::string name;
    nlohmann::json id;
};
struct Record {
    enum class Do { add, undo, clear, list, save };
    Do what = Do::list;
    double seconds = 2;  // add: the move time of the new keyframe
    double hold = 0;     // add: its hold
    std::string name;    // save: the program's file name
    bool overwrite = false;
    nlohmann::json id;
};
}  // namespace message

using Message = std::variant<message::Auth, message::Line, message::Vel, message::Stop,
                             message::Take, message::Release, message::Subscribe, message::Ping,
                             message::Programs, message::Picture, message::Record>;

struct MessageError {
    std::string error;
    nlohmann::json id;  // the message's id when it could be read, else null
};

zarvo::expected<Message, MessageError> parse_message(std::string_view text);

}  // namespace vizizaru::serve
