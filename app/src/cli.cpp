#include "cli.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "completions.hpp"
#include "zarvo/utf8.hpp"

namespace vizizaru {
namespace {

constexpr const char* kAbout = "Control a Movrik Zarvo-SC gimbal over Bluetooth LE.";
constexpr const char* kVersion = "0.1.0";

// Options that take a value, so that the word after them is that value, not a subcommand.
bool takes_value(std::string_view word) {
    return word == "--id" || word == "--name" || word == "--scan-timeout" || word == "--seconds" ||
           word == "--pan" || word == "--tilt" || word == "--roll" || word == "--plot" ||
           word == "--on-arrival" || word == "--arrival-timeout" || word == "--duration" ||
           word == "--hold" || word == "--step";
}

struct PreparedArguments {
    std::vector<std::string> args;
    std::string error;       // a usage error found while preparing, or empty
    std::string subcommand;  // the subcommand named, for the usage line
};

// `speed` and `move` accept a negative number written as a separate word after --pan, --tilt
// and --roll. The parser would take "-30" for a short option, so such a pair is joined into
// "--pan=-30" before parsing. For every other option a word that begins with a minus sign is
// an option, not a value, so the option lacks its value (the parser would otherwise take it).
PreparedArguments prepare_arguments(const std::vector<std::string>& args) {
    PreparedArguments prepared;
    auto& joined = prepared.args;
    std::string& subcommand = prepared.subcommand;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (i == 0) {
            joined.push_back(word);
            continue;
        }
        if (word == "--") {
            joined.insert(joined.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        const bool has_next = i + 1 < args.size();
        const bool next_is_option = has_next && args[i + 1].size() > 1 && args[i + 1][0] == '-';
        const bool axis = word == "--pan" || word == "--tilt" || word == "--roll";
        if (axis && (subcommand == "speed" || subcommand == "move") && next_is_option &&
            args[i + 1] != "--") {
            joined.push_back(word + "=" + args[i + 1]);
            ++i;
            continue;
        }
        joined.push_back(word);
        if (takes_value(word) && has_next) {
            if (next_is_option) {
                if (prepared.error.empty())
                    prepared.error =
                        fmt::format("a value is required for '{}' but none was supplied", word);
                continue;
            }
            joined.push_back(args[++i]);
            continue;
        }
        if (subcommand.empty() && !word.empty() && word[0] != '-') subcommand = word;
    }
    return prepared;
}

std::string usage_line(const std::string& subcommand) {
    if (subcommand.empty() || subcommand == "help") return "Usage: vizizaru [OPTIONS] <COMMAND>";
    if (subcommand == "speed") return "Usage: vizizaru speed [OPTIONS] --seconds <SECONDS>";
    if (subcommand == "play") return "Usage: vizizaru play [OPTIONS] <PROGRAM>";
    if (subcommand == "record") return "Usage: vizizaru record [OPTIONS] <PROGRAM>";
    return "Usage: vizizaru " + subcommand + " [OPTIONS]";
}

int usage_error(std::ostream& err, std::string_view message, const std::string& subcommand) {
    err << "error: " << message << "\n\n"
        << usage_line(subcommand) << "\n\nFor more information, try '--help'.\n";
    err.flush();
    return 2;
}

CLI::Validator number_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (parse_number(value)) return {};
            return fmt::format("invalid value '{}': expected a number", value);
        },
        "", "number");
}

CLI::Validator utf8_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return zarvo::valid_utf8(value) ? std::string{}
                                            : std::string{"invalid UTF-8 in the value"};
        },
        "", "utf8");
}

struct Globals {
    std::vector<CLI::Option*> id, name, scan_timeout, verbose, json, simulate;
    std::string id_value, name_value, scan_timeout_value = "10";
    bool verbose_value = false, json_value = false, simulate_value = false;
};

void add_globals(CLI::App& app, Globals& g) {
    auto last = CLI::MultiOptionPolicy::TakeLast;
    g.id.push_back(
        app.add_option("--id", g.id_value,
                       "Connect to the device with this identifier (from `vizizaru scan`)")
            ->type_name("ID")
            ->check(utf8_validator())
            ->multi_option_policy(last));
    g.name.push_back(app.add_option("--name", g.name_value,
                                    "Connect to the first device whose name contains this text")
                         ->type_name("NAME")
                         ->check(utf8_validator())
                         ->multi_option_policy(last));
    g.scan_timeout.push_back(app.add_option("--scan-timeout", g.scan_timeout_value,
                                            "Seconds to scan for the gimbal before giving up")
                                 ->type_name("SCAN_TIMEOUT")
                                 ->default_str("10")
                                 ->check(number_validator())
                                 ->multi_option_policy(last));
    g.verbose.push_back(app.add_flag("-v,--verbose", g.verbose_value,
                                     "Print every DUML frame sent and received to stderr")
                            ->multi_option_policy(last));
    g.json.push_back(app.add_flag("--json", g.json_value,
                                  "Machine-readable output: JSON (one object per line for streams)")
                         ->multi_option_policy(last));
    g.simulate.push_back(app.add_flag("--simulate", g.simulate_value,
                                      "Use the built-in simulated gimbal instead of Bluetooth")
                             ->multi_option_policy(last));
}

bool given(const std::vector<CLI::Option*>& options) {
    for (auto* o : options)
        if (o->count() > 0) return true;
    return false;
}

CLI::Option* number_option(CLI::App& app, const std::string& flag, std::string& into,
                           const std::string& value_name, const std::string& help = "") {
    return app.add_option(flag, into, help)
        ->type_name(value_name)
        ->check(number_validator())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::optional<double> optional_number(CLI::Option* option, const std::string& text) {
    if (option->count() == 0) return std::nullopt;
    return parse_number(text);
}

class Formatter : public CLI::Formatter {
  public:
    Formatter() { column_width(34); }
    std::string make_usage(const CLI::App* app, std::string) const override {
        std::string name = app->get_parent() ? app->get_name() : "";
        return usage_line(name) + "\n";
    }
    // A positional argument's name already says what it is: "PROGRAM", not "PROGRAM PROGRAM".
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (!opt->nonpositional()) return opt->get_required() ? " REQUIRED" : "";
        return CLI::Formatter::make_option_opts(opt);
    }
};

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    std::string lower;
    for (char c : text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string_view t = lower;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t == "inf" || t == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (t == "nan")
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    size_t i = 0, digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size() && t[i] == 'e') {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // The text is plain decimal now, so strtod (C locale) reads exactly this grammar.
    std::string plain(text);
    return std::strtod(plain.c_str(), nullptr);
}

zarvo::Result<std::chrono::nanoseconds> seconds_arg(std::string_view name, double value) {
    if (!std::isfinite(value) || !(value > 0)) {
        return zarvo::fail(
            zarvo::Error::invalid(fmt::format("--{} must be a positive number of seconds", name)));
    }
    // Longer than anyone waits, and far from the clock's limits: larger values are limited to it.
    constexpr double kLongest = 1e9;  // about 31 years
    value = std::min(value, kLongest);
    const double whole = std::floor(value);
    auto nanos = static_cast<long long>(std::llround((value - whole) * 1e9));
    return std::chrono::seconds(static_cast<long long>(whole)) + std::chrono::nanoseconds(nanos);
}

ParseResult parse_command_line(const std::vector<std::string>& raw_args, std::ostream& out,
                               std::ostream& err) {
    CLI::App app{kAbout, "vizizaru"};
    app.formatter(std::make_shared<Formatter>());
    app.set_version_flag("-V,--version", std::string("vizizaru ") + kVersion);
    app.set_help_flag("-h,--help", "Print help");

    Globals g;
    add_globals(app, g);
    // For packagers and the build: not in the help, documented in the man page.
    std::string generate;
    app.add_option("--generate", generate, "Print a shell completion script")
        ->type_name("KIND")
        ->check(CLI::IsMember(
            std::vector<std::string>(std::begin(kCompletionKinds), std::end(kCompletionKinds))))
        ->group("");

    std::string scan_seconds = "5", telemetry_seconds, speed_seconds, move_seconds = "2";
    std::string speed_pan, speed_tilt, speed_roll, move_pan, move_tilt, move_roll;
    std::string program;
    bool scan_all = false, play_check = false;
    std::string help_target;

    auto* scan = app.add_subcommand("scan", "List nearby devices that look like a Zarvo");
    number_option(*scan, "--seconds", scan_seconds, "SECONDS")->default_str("5");
    scan->add_flag("--all", scan_all, "List every device, not just likely Zarvos");

    auto* telemetry = app.add_subcommand(
        "telemetry", "Stream the live pan, tilt and roll angles (until Ctrl-C, or for --seconds)");
    auto* telemetry_seconds_opt =
        number_option(*telemetry, "--seconds", telemetry_seconds, "SECONDS");

    auto* speed =
        app.add_subcommand("speed", "Drive axes at degrees per second for --seconds, then stop");
    auto* speed_pan_opt = number_option(*speed, "--pan", speed_pan, "PAN");
    auto* speed_tilt_opt = number_option(*speed, "--tilt", speed_tilt, "TILT");
    auto* speed_roll_opt = number_option(*speed, "--roll", speed_roll, "ROLL");
    number_option(*speed, "--seconds", speed_seconds, "SECONDS")->required();

    auto* move = app.add_subcommand(
        "move",
        "Move to absolute angles in degrees over --seconds (0.1 to 25.5). Axes left out stay put");
    auto* move_pan_opt = number_option(*move, "--pan", move_pan, "PAN");
    auto* move_tilt_opt = number_option(*move, "--tilt", move_tilt, "TILT");
    auto* move_roll_opt = number_option(*move, "--roll", move_roll, "ROLL");
    number_option(*move, "--seconds", move_seconds, "SECONDS")->default_str("2");

    auto* play = app.add_subcommand(
        "play", "Run a keyframe program (the JSON the Zarvo app opens and saves)");
    play->add_option("PROGRAM", program)->type_name("PROGRAM")->required();
    auto* play_check_opt = play->add_flag(
        "--check", play_check, "Only validate the program and print its keyframes; don't connect");
    std::string play_plot, play_on_arrival, play_arrival_timeout = "60";
    auto* play_plot_opt =
        play->add_option("--plot", play_plot,
                         "With --check: draw the program as an SVG picture into FILE (- for "
                         "standard output)")
            ->type_name("FILE")
            ->needs(play_check_opt)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* play_on_arrival_opt =
        play->add_option("--on-arrival", play_on_arrival,
                         "Run this shell command when each keyframe's move time is over; the "
                         "hold lasts until it ends")
            ->type_name("COMMAND")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    return value.find_first_not_of(" \t\n") == std::string::npos
                               ? "the command is empty"
                               : "";
                },
                "", "command"))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    number_option(*play, "--arrival-timeout", play_arrival_timeout, "SECONDS",
                  "End the --on-arrival command after this many seconds")
        ->default_str("60")
        ->needs(play_on_arrival_opt);

    std::string record_program, record_duration = "5", record_hold = "0", record_step = "1";
    auto* record = app.add_subcommand(
        "record",
        "Teach a keyframe program on a terminal: point the gimbal with the keys, add keyframes");
    record->add_option("PROGRAM", record_program)->type_name("PROGRAM")->required();
    number_option(*record, "--duration", record_duration, "SECONDS",
                  "Move time of each new keyframe")
        ->default_str("5");
    number_option(*record, "--hold", record_hold, "SECONDS", "Hold time of each new keyframe")
        ->default_str("0");
    number_option(*record, "--step", record_step, "DEGREES", "Degrees of each nudge at the start")
        ->default_str("1");

    bool shell_keep_going = false;
    auto* shell = app.add_subcommand(
        "shell", "Connect once, then run commands read from standard input, one per line");
    shell->add_flag("--keep-going", shell_keep_going,
                    "Go on after a failed command (and exit 1 at the end) when input is not a "
                    "terminal");

    auto* help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_target)->type_name("COMMAND");

    for (auto* sub : {scan, telemetry, speed, move, play, record, shell}) {
        add_globals(*sub, g);
        sub->set_help_flag("-h,--help", "Print help");
    }
    app.require_subcommand(0, 1);

    if (raw_args.size() <= 1) {
        err << app.help();
        err.flush();
        return {std::nullopt, 2};
    }

    auto prepared = prepare_arguments(raw_args);
    if (!prepared.error.empty())
        return {std::nullopt, usage_error(err, prepared.error, prepared.subcommand)};
    const auto& args = prepared.args;
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    auto concerned = [&]() -> std::string {
        auto subs = app.get_subcommands();
        return subs.empty() ? std::string{} : subs.front()->get_name();
    };
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        return {std::nullopt, usage_error(err, e.what(), concerned())};
    }

    if (!generate.empty()) {
        out << *completion_script(app, generate);
        out.flush();
        return {std::nullopt, 0};
    }

    if (help->parsed()) {
        if (help_target.empty()) {
            // app.help() would describe the selected subcommand, which is `help` itself.
            out << app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal);
        } else {
            CLI::App* target = nullptr;
            try {
                target = app.get_subcommand(help_target);
            } catch (const CLI::OptionNotFound&) {
            }
            if (!target || target == help) {
                if (help_target != "help")
                    return {
                        std::nullopt,
                        usage_error(
                            err, fmt::format("the subcommand '{}' wasn't recognized", help_target),
                            "")};
                target = help;
            }
            out << target->help();
        }
        out.flush();
        return {std::nullopt, 0};
    }

    Cli cli;
    if (given(g.id)) cli.id = g.id_value;
    if (given(g.name)) cli.name = g.name_value;
    auto timeout = parse_number(g.scan_timeout_value);
    if (!timeout)
        return {std::nullopt,
                usage_error(err, "the following required argument was not provided: scan_timeout",
                            concerned())};
    cli.scan_timeout = *timeout;
    cli.verbose = g.verbose_value;
    cli.json = g.json_value;
    cli.simulate = g.simulate_value;

    if (scan->parsed()) {
        cli.command = command::Scan{*parse_number(scan_seconds), scan_all};
    } else if (telemetry->parsed()) {
        cli.command = command::Telemetry{optional_number(telemetry_seconds_opt, telemetry_seconds)};
    } else if (speed->parsed()) {
        cli.command = command::Speed{
            optional_number(speed_pan_opt, speed_pan), optional_number(speed_tilt_opt, speed_tilt),
            optional_number(speed_roll_opt, speed_roll), *parse_number(speed_seconds)};
    } else if (move->parsed()) {
        cli.command = command::Move{
            optional_number(move_pan_opt, move_pan), optional_number(move_tilt_opt, move_tilt),
            optional_number(move_roll_opt, move_roll), *parse_number(move_seconds)};
    } else if (play->parsed()) {
        command::Play p{std::filesystem::path(program), play_check};
        if (play_plot_opt->count() > 0) p.plot = std::filesystem::path(play_plot);
        if (play_on_arrival_opt->count() > 0) p.on_arrival = play_on_arrival;
        p.arrival_timeout = *parse_number(play_arrival_timeout);
        cli.command = std::move(p);
    } else if (record->parsed()) {
        cli.command =
            command::Record{std::filesystem::path(record_program), *parse_number(record_duration),
                            *parse_number(record_hold), *parse_number(record_step)};
    } else if (shell->parsed()) {
        cli.command = command::Shell{shell_keep_going};
    } else {
        return {std::nullopt,
                usage_error(err, "a subcommand is required but one was not provided", "")};
    }
    return {std::move(cli), 0};
}

}  // namespace vizizaru
