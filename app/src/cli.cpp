#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "commands/registry.hpp"
#include "completions.hpp"
#include "zarvo/utf8.hpp"

namespace vizizaru {
namespace {

constexpr const char* kAbout = "Control a Movrik Zarvo-SC gimbal over Bluetooth LE.";
constexpr const char* kVersion = "0.1.0";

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
        if (commands::takes_value(word) && has_next) {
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

// The usage line of a one-shot command: its required arguments after [OPTIONS]. A word that
// names no one-shot command is shown as the user wrote it.
std::string usage_line(const std::string& subcommand) {
    if (subcommand.empty() || subcommand == "help") return "Usage: vizizaru [OPTIONS] <COMMAND>";
    std::string line = "Usage: vizizaru " + subcommand + " [OPTIONS]";
    const commands::CommandSpec* command = commands::find(subcommand);
    if (!command || !command->one_shot() || command->name != subcommand) return line;
    for (const commands::OptionSpec& option : command->options) {
        if (!option.required) continue;
        if (option.positional())
            line += fmt::format(" <{}>", option.value_name);
        else
            line += fmt::format(" {} <{}>", option.name, option.value_name);
    }
    return line;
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

CLI::Validator choice_validator(const commands::OptionSpec& spec) {
    return CLI::Validator(
        [&spec](std::string& value) -> std::string {
            if (commands::find_choice(spec, value)) return {};
            std::vector<std::string_view> words;
            for (const auto& choice : spec.choices) words.push_back(choice.word);
            return fmt::format("'{}' is not one of {}", value, fmt::join(words, ", "));
        },
        "", "choice");
}

CLI::Validator command_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return value.find_first_not_of(" \t\n") == std::string::npos ? "the command is empty"
                                                                         : "";
        },
        "", "command");
}

// The names CLI11 takes for an option: "-v,--verbose", "--pan", "PROGRAM".
std::string cli11_names(const commands::OptionSpec& spec) {
    if (spec.short_name.empty()) return std::string(spec.name);
    return fmt::format("{},{}", spec.short_name, spec.name);
}

// One declared option as the parser holds it: the text (or flag) read into it, and the
// parser's options that fill it (a global option is declared on the root and on every command).
struct Slot {
    const commands::OptionSpec* spec;
    std::string text;
    std::vector<std::string> texts;  // a repeatable option's values
    bool flag = false;
    std::vector<CLI::Option*> parsed;

    bool given() const {
        for (auto* o : parsed)
            if (o->count() > 0) return true;
        return false;
    }
};

// Declares `slot`'s option on `app`. Global options keep their last value when repeated, as the
// value options of the commands do; a command's flags and positional arguments keep CLI11's way.
CLI::Option* declare(CLI::App& app, Slot& slot, bool global) {
    using commands::Value;
    const commands::OptionSpec& spec = *slot.spec;
    const std::string names = cli11_names(spec);
    const std::string help(spec.help);
    CLI::Option* option = nullptr;
    if (spec.flag()) {
        option = app.add_flag(names, slot.flag, help);
        if (global) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else if (spec.positional()) {
        option = app.add_option(names, slot.text, help)->type_name(std::string(spec.value_name));
        if (spec.value == Value::number) option->check(number_validator());
        if (spec.value == Value::text) option->check(utf8_validator());
        if (spec.value == Value::choice) option->check(choice_validator(spec));
    } else {
        option = spec.repeatable
                     ? app.add_option(names, slot.texts, help)
                     : app.add_option(names, slot.text, help);
        option->type_name(std::string(spec.value_name));
        if (!spec.default_text.empty()) option->default_str(std::string(spec.default_text));
        if (spec.value == Value::number) option->check(number_validator());
        if (spec.value == Value::text) option->check(utf8_validator());
        if (spec.value == Value::shell_command) option->check(command_validator());
        if (!spec.repeatable) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    if (spec.required) option->required();
    slot.parsed.push_back(option);
    return option;
}

// A command of the parser with the slots of its own options.
struct Declared : commands::Given {
    const commands::CommandSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::deque<Slot> slots;

    const Slot* slot(std::string_view name) const {
        for (const Slot& s : slots)
            if (s.spec->name == name) return &s;
        return nullptr;
    }
    std::optional<double> number(std::string_view name) const override {
        const Slot* s = slot(name);
        if (s->given()) return parse_number(s->text);
        if (s->spec->default_text.empty()) return std::nullopt;
        return parse_number(s->spec->default_text);
    }
    bool flag(std::string_view name) const override { return slot(name)->flag; }
    std::optional<std::string> text(std::string_view name) const override {
        const Slot* s = slot(name);
        if (!s->given()) return std::nullopt;
        return s->text;
    }
    std::vector<std::string> texts(std::string_view name) const override {
        const Slot* s = slot(name);
        return s->given() ? s->texts : std::vector<std::string>{};
    }
};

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

// `vizizaru help [COMMAND]`: the whole help, or one command's.
int help_command(CLI::App& app, const Declared& help, std::ostream& out, std::ostream& err) {
    const std::string target = help.text("COMMAND").value_or("");
    if (target.empty()) {
        // app.help() would describe the selected subcommand, which is `help` itself.
        out << app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal);
    } else {
        CLI::App* found = nullptr;
        try {
            found = app.get_subcommand(target);
        } catch (const CLI::OptionNotFound&) {
        }
        if (!found || found == help.app) {
            if (target != "help")
                return usage_error(
                    err, fmt::format("the subcommand '{}' wasn't recognized", target), "");
            found = help.app;
        }
        out << found->help();
    }
    out.flush();
    return 0;
}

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

    std::deque<Slot> globals;
    for (const auto& spec : commands::global_options())
        declare(app, globals.emplace_back(&spec), true);
    // For packagers and the build: not in the help, documented in the man page.
    std::string generate;
    app.add_option("--generate", generate, "Print a shell completion script")
        ->type_name("KIND")
        ->check(CLI::IsMember(
            std::vector<std::string>(std::begin(kCompletionKinds), std::end(kCompletionKinds))))
        ->group("");

    // Declaring every command's options to the parser costs more than the whole of a short run
    // (`play --check` of a file): when the words name a command, only that one is declared
    // whole; the others are declared by name, which is all the list in the help and the
    // parser's errors need. The completion script and `help COMMAND` describe every command.
    auto prepared = prepare_arguments(raw_args);
    const commands::CommandSpec* named = commands::find(prepared.subcommand);
    const bool names_a_command = named && named->one_shot() && named->name == prepared.subcommand;
    const bool declare_all =
        (!names_a_command && !prepared.subcommand.empty()) || prepared.subcommand == "help" ||
        std::ranges::any_of(raw_args, [](const std::string& word) {
            return word.starts_with("--generate");
        });

    std::deque<Declared> declared;
    for (const auto& spec : commands::all()) {
        if (!spec.one_shot()) continue;
        Declared& command = declared.emplace_back();
        command.spec = &spec;
        command.app = app.add_subcommand(std::string(spec.name), std::string(spec.about));
        if (!declare_all && spec.name != prepared.subcommand) continue;
        for (const auto& option : spec.options)
            declare(*command.app, command.slots.emplace_back(&option), false);
        for (const Slot& slot : command.slots) {
            if (slot.spec->needs.empty()) continue;
            slot.parsed.front()->needs(command.slot(slot.spec->needs)->parsed.front());
        }
    }
    // The global options are accepted after the command too.
    for (Declared& command : declared) {
        if (!command.spec->takes_global_options) continue;
        if (!declare_all && command.spec->name != prepared.subcommand) continue;
        for (Slot& slot : globals) declare(*command.app, slot, true);
        command.app->set_help_flag("-h,--help", "Print help");
    }
    app.require_subcommand(0, 1);

    if (raw_args.size() <= 1) {
        err << app.help();
        err.flush();
        return {std::nullopt, 2};
    }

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

    const Declared* chosen = nullptr;
    for (const Declared& command : declared)
        if (command.app->parsed()) chosen = &command;
    if (!chosen)
        return {std::nullopt,
                usage_error(err, "a subcommand is required but one was not provided", "")};

    if (!chosen->spec->build) return {std::nullopt, help_command(app, *chosen, out, err)};

    Cli cli;
    auto global = [&](std::string_view name) -> const Slot& {
        for (const Slot& slot : globals)
            if (slot.spec->name == name) return slot;
        throw std::logic_error("no global option " + std::string(name));
    };
    if (global("--id").given()) cli.id = global("--id").text;
    if (global("--name").given()) cli.name = global("--name").text;
    const Slot& scan_timeout = global("--scan-timeout");
    auto timeout = parse_number(
        scan_timeout.given() ? scan_timeout.text : std::string(scan_timeout.spec->default_text));
    if (!timeout)
        return {std::nullopt,
                usage_error(err, "the following required argument was not provided: scan_timeout",
                            concerned())};
    cli.scan_timeout = *timeout;
    cli.verbose = global("--verbose").flag;
    cli.json = global("--json").flag;
    cli.simulate = global("--simulate").flag;
    cli.command = chosen->spec->build(*chosen);
    return {std::move(cli), 0};
}

}  // namespace vizizaru
