#pragma once
// The command line: what the user can type after `vizizaru`, parsed into a Cli record.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarvo/error.hpp"

namespace zarvo {
struct Program;
}

namespace vizizaru {

namespace command {
struct Scan {
    double seconds = 5;
    bool all = false;
};
struct Telemetry {
    std::optional<double> seconds;
};
struct Speed {
    std::optional<double> pan, tilt, roll;
    double seconds = 0;
};
struct Move {
    std::optional<double> pan, tilt, roll;
    double seconds = 2;
};
struct Play {
    std::filesystem::path program;
    bool check = false;
    std::optional<std::filesystem::path> plot;  // with check: the SVG file, "-" for stdout
    std::optional<std::string> on_arrival;      // the shell command run at each arrival
    double arrival_timeout = 60;                // seconds
    // The program, when a front end has read it ahead of the command's preparation (a FIFO's
    // wait is a wait on the executor: commands::read_ahead).
    std::shared_ptr<const zarvo::Program> read_ahead;
};
struct Record {
    std::filesystem::path program;
    double duration = 5;  // of each new keyframe, seconds
    double hold = 0;      // of each new keyframe, seconds
    double step = 1;      // of each nudge, degrees
};
struct Preset {
    enum class Action { list, set, go_to, remove };
    Action action = Action::list;
    std::optional<double> number;     // checked by the command: 0 to 254
    std::optional<std::string> name;  // with set
    double seconds = 2;               // with goto
};
struct Shell {
    bool keep_going = false;
};
struct Serve {
    std::string listen;  // ADDR:PORT or PORT, checked when the server starts
    std::optional<std::filesystem::path> token_file;
    std::optional<std::filesystem::path> viewer_token_file;
    std::vector<std::string> allow_hosts;
    std::vector<std::string> allow_origins;
    double deadman = 0.3;                 // seconds
    std::optional<double> max_speed;      // degrees per second
    std::optional<std::string> limits;    // "pan=-90:90,tilt=-30:30"
    std::optional<std::filesystem::path> programs;
    std::optional<std::filesystem::path> web_root;
    // PTZ controllers: [ADDR:]PORT of each form, off unless given.
    std::optional<std::string> visca;
    std::optional<std::string> visca_raw_udp;
    std::optional<std::string> visca_raw_tcp;
    std::vector<std::string> visca_allow;  // CIDR
    double visca_units = 51.2;             // position units per degree
    double visca_top_speed = 90;           // degrees per second at the top pan speed
    double visca_watchdog = 3;             // seconds
};
}  // namespace command

using Command = std::variant<command::Scan, command::Telemetry, command::Speed, command::Move,
                             command::Play, command::Record, command::Preset, command::Shell,
                             command::Serve>;

struct Cli {
    std::optional<std::string> id;
    std::optional<std::string> name;
    double scan_timeout = 10;
    bool verbose = false;
    bool json = false;
    bool simulate = false;  // the built-in simulated gimbal instead of Bluetooth
    Command command;
};

// What parsing ended with: a complete Cli, or the exit status after help, version or a
// usage error (already written to `out` / `err`).
struct ParseResult {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// `args` is the whole argument vector, the program's path first.
ParseResult parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err);

// The number grammar of the command line: optional sign, digits with an optional fraction,
// optional exponent; also inf, infinity and nan in any letter case.
std::optional<double> parse_number(std::string_view text);

// A positive number of seconds from the command line, as a duration. `name` is the option's
// long name without dashes ("seconds", "scan-timeout").
zarvo::Result<std::chrono::nanoseconds> seconds_arg(std::string_view name, double value);

}  // namespace vizizaru
