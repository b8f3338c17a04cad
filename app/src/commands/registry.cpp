/*
 * Holds the static tables of every command and option: the global options, each command's option
 * list, and one CommandSpec per command giving where it runs, whether it needs a link or moves the
 * gimbal, how the network treats it, and a build function that turns the parsed Given values into
 * a Command. The lookups search these constexpr arrays linearly by long name, short name or alias.
 * Each build dereferences a value only for an option marked required or given a default_text;
 * options without either stay optional in the Command. Session-only commands have no build
 * function.
 */
#include "commands/registry.hpp"

namespace vizizaru::commands {
namespace {

// Accepted with any command whose takes_global_options holds; find_option searches them after the
// command's own options. Only --verbose has a short name.
constexpr OptionSpec kGlobals[] = {
    {.name = "--id",
     .value = Value::text,
     .value_name = "ID",
     .help = "Connect to the device with this identifier (from `vizizaru scan`)"},
    {.name = "--name",
     .value = Value::text,
     .value_name = "NAME",
     .help = "Connect to the first device whose name contains this text"},
    {.name = "--scan-timeout",
     .value = Value::number,
     .value_name = "SCAN_TIMEOUT",
     .help = "Seconds to scan for the gimbal before giving up",
     .default_text = "10"},
    {.name = "--verbose",
     .short_name = "-v",
     .help = "Print every DUML frame sent and received to stderr"},
    {.name = "--json", .help = "Machine-readable output: JSON (one object per line for streams)"},
    {.name = "--simulate", .help = "Use the built-in simulated gimbal instead of Bluetooth"},
};

// The default text matches the Scan record's own default of 5 seconds.
constexpr OptionSpec kScan[] = {
    {.name = "--seconds", .value = Value::number, .value_name = "SECONDS", .default_text = "5"},
    {.name = "--all", .help = "List every device, not just likely Zarvos"},
};

constexpr OptionSpec kTelemetry[] = {
    {.name = "--seconds", .value = Value::number, .value_name = "SECONDS"},
};

// --seconds is required, so build can dereference it; each axis left out stays empty in the Speed
// record.
constexpr OptionSpec kSpeed[] = {
    {.name = "--pan", .value = Value::number, .value_name = "PAN"},
    {.name = "--tilt", .value = Value::number, .value_name = "TILT"},
    {.name = "--roll", .value = Value::number, .value_name = "ROLL"},
    {.name = "--seconds", .value = Value::number, .value_name = "SECONDS", .required = true},
};

constexpr OptionSpec kMove[] = {
    {.name = "--pan", .value = Value::number, .value_name = "PAN"},
    {.name = "--tilt", .value = Value::number, .value_name = "TILT"},
    {.name = "--roll", .value = Value::number, .value_name = "ROLL"},
    {.name = "--seconds", .value = Value::number, .value_name = "SECONDS", .default_text = "2"},
};

// PROGRAM has no dashes, so find_option skips it as positional. --plot and --arrival-timeout each
// name, in `needs`, the option they only make sense with, and two options are refused to network
// clients.
constexpr OptionSpec kPlay[] = {
    {.name = "PROGRAM",
     .value = Value::program,
     .value_name = "PROGRAM",
     .required = true,
     .network = Network::programs_folder},
    {.name = "--check",
     .help = "Only validate the program and print its keyframes; don't connect",
     .stills = true},
    {.name = "--plot",
     .value = Value::file,
     .value_name = "FILE",
     .help = "With --check: draw the program as an SVG picture into FILE (- for standard output)",
     .needs = "--check",
     .network = Network::refused},
    {.name = "--on-arrival",
     .value = Value::shell_command,
     .value_name = "COMMAND",
     .help = "Run this shell command when each keyframe's move time is over; the hold lasts "
             "until it ends",
     .network = Network::refused},
    {.name = "--arrival-timeout",
     .value = Value::number,
     .value_name = "SECONDS",
     .help = "End the --on-arrival command after this many seconds",
     .default_text = "60",
     .needs = "--on-arrival"},
};

// The link and motion flags are per action here, so list and delete can run without a link while
// set and goto need one, and only goto moves the gimbal.
constexpr Choice kPresetActions[] = {
    {.word = "list", .help = "Every saved position"},
    {.word = "set", .help = "Save where the gimbal points as position NUMBER", .needs_link = true},
    {.word = "goto",
     .help = "Move to position NUMBER over --seconds",
     .needs_link = true,
     .moves_gimbal = true},
    {.word = "delete", .help = "Forget position NUMBER"},
};

// The ranges 0 to 254 and 0.1 to 25.5 appear only in help text; nothing in this table checks them.
constexpr OptionSpec kPreset[] = {
    {.name = "ACTION",
     .value = Value::choice,
     .value_name = "ACTION",
     .help = "list, set, goto or delete",
     .required = true,
     .choices = kPresetActions},
    {.name = "NUMBER",
     .value = Value::number,
     .value_name = "NUMBER",
     .help = "The position's number, 0 to 254 (set, goto, delete)"},
    {.name = "NAME", .value = Value::text, .value_name = "NAME", .help = "With set: a name for it"},
    {.name = "--seconds",
     .value = Value::number,
     .value_name = "SECONDS",
     .help = "With goto: the move's time (0.1 to 25.5)",
     .default_text = "2"},
};

// Each default text matches the default of the matching Record field: 5, 0 and 1.
constexpr OptionSpec kRecord[] = {
    {.name = "PROGRAM", .value = Value::program, .value_name = "PROGRAM", .required = true},
    {.name = "--duration",
     .value = Value::number,
     .value_name = "SECONDS",
     .help = "Move time of each new keyframe",
     .default_text = "5"},
    {.name = "--hold",
     .value = Value::number,
     .value_name = "SECONDS",
     .help = "Hold time of each new keyframe",
     .default_text = "0"},
    {.name = "--step",
     .value = Value::number,
     .value_name = "DEGREES",
     .help = "Degrees of each nudge at the start",
     .default_text = "1"},
};

// A single flag, read by build as keep_going.
constexpr OptionSpec kShell[] = {
    {.name = "--keep-going",
     .help = "Go on after a failed command (and exit 1 at the end) when input is not a terminal"},
};

// A fixed port of its own, so that a bookmark, a saved address on a phone and the service keep
// working; clear of the usual development ports (8000, 8080, 8888).
constexpr std::string_view kDefaultListen = "127.0.0.1:8470";

// The two repeatable options are read back with texts, which gives every occurrence; the rest give
// one value each.
constexpr OptionSpec kServe[] = {
    {.name = "--listen",
     .value = Value::text,
     .value_name = "ADDR:PORT",
     .help = "Where to listen: PORT (on loopback), ADDR:PORT or [IPv6]:PORT; 0.0.0.0:PORT "
             "reaches the whole network",
     .default_text = kDefaultListen},
    {.name = "--token-file",
     .value = Value::file,
     .value_name = "FILE",
     .help = "Keep the token in FILE (created with a new one, mode 0600, when missing) instead "
             "of a new token each run"},
    {.name = "--viewer-token-file",
     .value = Value::file,
     .value_name = "FILE",
     .help = "A second token, in FILE, for clients that watch and may stop, never drive"},
    {.name = "--allow-host",
     .value = Value::text,
     .value_name = "NAME",
     .help = "Also accept requests addressed to this host name (repeatable)",
     .repeatable = true},
    {.name = "--allow-origin",
     .value = Value::text,
     .value_name = "ORIGIN",
     .help = "Also accept WebSockets from pages of this origin, as https://name[:port] "
             "(repeatable)",
     .repeatable = true},
    {.name = "--deadman",
     .value = Value::number,
     .value_name = "SECONDS",
     .help = "Stop the axes when live rates are not refreshed within this time (0.1 to 2)",
     .default_text = "0.3"},
    {.name = "--max-speed",
     .value = Value::number,
     .value_name = "DPS",
     .help = "Cap every rate from the network at this many degrees per second"},
    {.name = "--limits",
     .value = Value::text,
     .value_name = "AXIS=MIN:MAX,...",
     .help = "Keep moves from the network inside these angles, e.g. pan=-90:90,tilt=-30:30"},
    {.name = "--programs",
     .value = Value::folder,
     .value_name = "DIR",
     .help = "Keyframe programs clients may play, by file name; without it, play is refused"},
    {.name = "--web-root",
     .value = Value::folder,
     .value_name = "DIR",
     .help = "Serve the page's files from DIR instead of the built-in ones (for development)"},
};

// The arguments of the session command wait; SECONDS is required and positional.
constexpr OptionSpec kWait[] = {
    {.name = "SECONDS", .value = Value::number, .value_name = "SECONDS", .required = true},
};

// A lone optional positional whose value is a command name.
constexpr OptionSpec kHelpOptions[] = {
    {.name = "COMMAND", .value = Value::command_name, .value_name = "COMMAND"},
};

// The order of this array is the order all() returns and find() searches; a name or alias listed
// twice would be found only at its first entry.
constexpr CommandSpec kCommands[] = {
    {.name = "scan",
     .where = Where::one_shot,
     .about = "List nearby devices that look like a Zarvo",
     .options = kScan,
     .network = Network::refused,
     .build = [](const Given& g) -> vizizaru::Command {
         // Both values are always present: --seconds has a default and a flag reads false when
         // absent.
         return command::Scan{*g.number("--seconds"), g.flag("--all")};
     }},
    {.name = "telemetry",
     .about = "Stream the live pan, tilt and roll angles (until Ctrl-C, or for --seconds)",
     .summary = "Stream the live pan, tilt and roll angles",
     .options = kTelemetry,
     .needs_link = true,
     .build = [](const Given& g) -> vizizaru::Command {
         // Left optional: without --seconds, telemetry streams until Ctrl-C.
         return command::Telemetry{g.number("--seconds")};
     }},
    {.name = "speed",
     .about = "Drive axes at degrees per second for --seconds, then stop",
     .summary = "Drive axes at degrees per second, then stop",
     .options = kSpeed,
     .needs_link = true,
     .moves_gimbal = true,
     .build = [](const Given& g) -> vizizaru::Command {
         return command::Speed{g.number("--pan"), g.number("--tilt"), g.number("--roll"),
                               *g.number("--seconds")};
     }},
    {.name = "move",
     .about = "Move to absolute angles in degrees over --seconds (0.1 to 25.5). Axes left out "
              "stay put",
     .summary = "Move to absolute angles over --seconds (2)",
     .options = kMove,
     .needs_link = true,
     .moves_gimbal = true,
     .build = [](const Given& g) -> vizizaru::Command {
         return command::Move{g.number("--pan"), g.number("--tilt"), g.number("--roll"),
                              *g.number("--seconds")};
     }},
    {.name = "play",
     .about = "Run a keyframe program (the JSON the Zarvo app opens and saves)",
     .summary = "Run a keyframe program",
     .options = kPlay,
     .needs_link = true,
     .moves_gimbal = true,
     .build = [](const Given& g) -> vizizaru::Command {
         // PROGRAM is required, so the dereference holds; its text becomes the Play's path.
         command::Play play{*g.text("PROGRAM"), g.flag("--check")};
         // Set only when --plot was given, converting the text to a path.
         if (auto plot = g.text("--plot")) play.plot = *plot;
         play.on_arrival = g.text("--on-arrival");
         // Present through its default text of 60, even without --on-arrival.
         play.arrival_timeout = *g.number("--arrival-timeout");
         return play;
     }},
    {.name = "preset",
     .about = "Saved positions: list them, save where the gimbal points (set NUMBER [NAME]), "
              "go to one (goto NUMBER), forget one (delete NUMBER)",
     .summary = "Saved positions: list, set, goto, delete",
     .options = kPreset,
     .build = [](const Given& g) -> vizizaru::Command {
         using Action = command::Preset::Action;
         // ACTION is a choice, so its word is one of the four in kPresetActions. The chain maps
         // "set" to set, "goto" to go_to and "delete" to remove; "list", and any other word, falls
         // through to list.
         const std::string action = *g.text("ACTION");
         command::Preset preset;
         preset.action = action == "set"    ? Action::set
                         : action == "goto" ? Action::go_to
                         : action == "delete" ? Action::remove
                                              : Action::list;
         // NUMBER and NAME stay optional here; which actions need them is left to the preset
         // command.
         preset.number = g.number("NUMBER");
         preset.name = g.text("NAME");
         // Present through its default of 2, so every action carries it, though only goto uses it.
         preset.seconds = *g.number("--seconds");
         return preset;
     }},
    {.name = "record",
     .where = Where::one_shot,
     .about = "Teach a keyframe program on a terminal: point the gimbal with the keys, add "
              "keyframes",
     .options = kRecord,
     .needs_link = true,
     .moves_gimbal = true,
     .network = Network::refused,
     .build = [](const Given& g) -> vizizaru::Command {
         // PROGRAM is required and the three numbers have defaults, so all four dereferences hold.
         return command::Record{*g.text("PROGRAM"), *g.number("--duration"), *g.number("--hold"),
                                *g.number("--step")};
     }},
    {.name = "shell",
     .where = Where::one_shot,
     .about = "Connect once, then run commands read from standard input, one per line",
     .options = kShell,
     .network = Network::refused,
     .build = [](const Given& g) -> vizizaru::Command {
         return command::Shell{g.flag("--keep-going")};
     }},
    {.name = "serve",
     .where = Where::one_shot,
     .about = "Serve the gimbal on the network: an authenticated WebSocket API and its page, "
              "until a signal ends it",
     .options = kServe,
     .network = Network::refused,
     .build = [](const Given& g) -> vizizaru::Command {
         command::Serve serve;
         // Falls back to kDefaultListen when no text came, the same value as the option's default
         // text.
         serve.listen = g.text("--listen").value_or(std::string(kDefaultListen));
         if (auto f = g.text("--token-file")) serve.token_file = *f;
         if (auto f = g.text("--viewer-token-file")) serve.viewer_token_file = *f;
         // Every occurrence in the order given; empty when the option is absent.
         serve.allow_hosts = g.texts("--allow-host");
         serve.allow_origins = g.texts("--allow-origin");
         serve.deadman = *g.number("--deadman");
         // No default: without --max-speed the cap stays empty, and --limits likewise.
         serve.max_speed = g.number("--max-speed");
         serve.limits = g.text("--limits");
         // Both folders stay empty unless given, converted from text to paths.
         if (auto d = g.text("--programs")) serve.programs = *d;
         if (auto d = g.text("--web-root")) serve.web_root = *d;
         return serve;
     }},
    {.name = "attitude",
     .where = Where::session,
     .about = "The latest pan, tilt and roll",
     .needs_link = true},
    {.name = "wait",
     .where = Where::session,
     .about = "Pause (stop, Ctrl-C or a lost link end it)",
     .options = kWait,
     .needs_link = true},
    {.name = "hold",
     .where = Where::session,
     .about = "Hold in place now",
     .needs_link = true,
     .moves_gimbal = true},
    {.name = "status",
     .where = Where::session,
     .about = "Device, connection, frames received, running command"},
    {.name = "stop",
     .where = Where::session,
     .about = "End the running command now, drop the lines waiting"},
    {.name = "help",
     .about = "Print this message or the help of the given subcommand(s)",
     .summary = "This list, or a command's options",
     .options = kHelpOptions,
     .takes_global_options = false},
    {.name = "quit",
     .alias = "exit",
     .where = Where::session,
     .about = "Disconnect and leave",
     .network = Network::refused},
};

// The empty check keeps an option without a short name from matching an empty word. With
// --verbose, both "--verbose" and "-v" match.
bool same_option(const OptionSpec& option, std::string_view name) {
    return option.name == name || (!option.short_name.empty() && option.short_name == name);
}

}  // namespace

// Spans over static constexpr arrays, valid for the life of the program.
std::span<const CommandSpec> all() {
    return kCommands;
}

std::span<const OptionSpec> global_options() {
    return kGlobals;
}

// Matches the name or the alias, so "exit" finds quit; returns nullptr for an unknown word.
const CommandSpec* find(std::string_view name) {
    for (const CommandSpec& command : kCommands)
        if (command.name == name || (!command.alias.empty() && command.alias == name))
            return &command;
    return nullptr;
}

// An exact, case-sensitive word match; nullptr for an option without choices, whose span is empty.
const Choice* find_choice(const OptionSpec& option, std::string_view word) {
    for (const Choice& choice : option.choices)
        if (choice.word == word) return &choice;
    return nullptr;
}

// Positional entries are skipped, so "PROGRAM" or "NUMBER" never resolve as options. The command's
// own options are searched first, so one sharing a global's name would shadow it; globals are
// searched only when the command takes them, which help does not.
const OptionSpec* find_option(const CommandSpec& command, std::string_view name) {
    for (const OptionSpec& option : command.options)
        if (!option.positional() && same_option(option, name)) return &option;
    if (command.takes_global_options)
        for (const OptionSpec& option : kGlobals)
            if (same_option(option, name)) return &option;
    return nullptr;
}

// Matches a name exactly or in NAME=VALUE form: "--id=abc" matches --id, while "--identity" fails
// because its character after "--id" is 'e', not '='. Flags and valued options are treated alike.
bool is_global_option(std::string_view word) {
    for (const OptionSpec& option : kGlobals) {
        for (std::string_view name : {option.name, option.short_name}) {
            if (name.empty()) continue;
            if (word == name ||
                (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '='))
                return true;
        }
    }
    return false;
}

// Ignores which command is in use: "--seconds" takes a value because several commands give it one,
// while "--all" and "-v" are flags. Only exact names match, never NAME=VALUE.
bool takes_value(std::string_view word) {
    for (const OptionSpec& option : kGlobals)
        if (!option.flag() && same_option(option, word)) return true;
    for (const CommandSpec& command : kCommands)
        for (const OptionSpec& option : command.options)
            if (!option.positional() && !option.flag() && same_option(option, word)) return true;
    return false;
}

}  // namespace vizizaru::commands
