#pragma once
// The command vocabulary, declared once. Every command and each of its options is one entry
// here; the command line's parser, its usage lines, the shell's `help` and Tab completion, the
// generated completion scripts and the front ends' permission checks all read these entries,
// so an option added here appears everywhere at once.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

namespace vizizaru::commands {

// What the word after an option (or a positional argument) is. It decides the check made on
// it and what a completion offers for it.
enum class Value {
    none,           // a flag: no value
    number,         // the command line's number grammar (parse_number)
    text,           // any UTF-8 text
    file,           // a file to write, "-" for standard output
    program,        // a keyframe program file to read
    shell_command,  // a command line run by the system's shell
    command_name,   // one of this tool's commands
    folder,         // a folder to read
    choice,         // one of the option's choices (a positional action: `preset set`)
};

// Whether a client on the network may use a command or an option. Running a shell command,
// writing a file, needing a terminal or reading an arbitrary path are for the local user only.
enum class Network {
    allowed,
    refused,
    programs_folder,  // only the name of a file inside the server's programs folder
};

// Where a command can be run: as `vizizaru NAME` (one-shot), as a line of a session (the shell
// and the network front ends), or both.
enum class Where { one_shot, session, everywhere };

// One word a `choice` argument takes. What the command does differs by it, so the marks a
// front end checks (does the line need the gimbal, does it move it) are given per choice.
struct Choice {
    std::string_view word;
    std::string_view help;
    bool needs_link = false;
    bool moves_gimbal = false;
};

struct OptionSpec {
    std::string_view name;        // "--pan"; a positional argument's name is its value name
    std::string_view short_name;  // "-v", or empty
    Value value = Value::none;
    std::string_view value_name;  // "SECONDS"; empty for a flag
    std::string_view help;
    std::string_view default_text;  // shown in the help; also the value when it is not given
    bool required = false;
    std::string_view needs;  // another option of the same command that must be given with it
    Network network = Network::allowed;
    bool stills = false;  // given, the command does not move the gimbal (play --check)
    bool repeatable = false;  // every value given counts (Given::texts), not only the last
    std::span<const Choice> choices;  // the words a `choice` takes

    bool positional() const { return !name.starts_with('-'); }
    bool flag() const { return value == Value::none; }
};

// The values the parser read for one command's options (by name: "--pan", "PROGRAM").
class Given {
  public:
    virtual ~Given() = default;
    // The number given, else the option's default, else nothing.
    virtual std::optional<double> number(std::string_view name) const = 0;
    virtual bool flag(std::string_view name) const = 0;
    // The text given, else nothing.
    virtual std::optional<std::string> text(std::string_view name) const = 0;
    // Every text given to a repeatable option, in order.
    virtual std::vector<std::string> texts(std::string_view name) const = 0;
};

struct CommandSpec {
    std::string_view name;
    std::string_view alias;  // another name for the same command ("exit"), or empty
    Where where = Where::everywhere;
    std::string_view about;    // the one-shot help's description of the command
    std::string_view summary;  // the shell's `help` line; `about` when empty
    std::span<const OptionSpec> options;
    bool takes_global_options = true;  // the one-shot command accepts --id, --json, … after it
    bool needs_link = false;           // it works on a connected gimbal
    bool moves_gimbal = false;         // only the pilot of a shared session may run it
    Network network = Network::allowed;
    // The parsed command from its options' values; null for a command that only a session
    // runs, or that the parser answers itself (help).
    vizizaru::Command (*build)(const Given&) = nullptr;

    bool one_shot() const { return where != Where::session; }
    bool in_session() const { return where != Where::one_shot; }
    std::string_view shell_summary() const { return summary.empty() ? about : summary; }
};

// Every command, in the order the helps list them.
std::span<const CommandSpec> all();

// The command called `name` (or by that alias), or null.
const CommandSpec* find(std::string_view name);

// The options given before the command: they choose the gimbal and the output for the whole
// run, so a session takes them once, before it starts.
std::span<const OptionSpec> global_options();

// The choice `word` of a `choice` argument, or null.
const Choice* find_choice(const OptionSpec& option, std::string_view word);

// The option of `command` called `name` ("--pan", "-v" for a global one), or null.
const OptionSpec* find_option(const CommandSpec& command, std::string_view name);

// Whether `word` names a global option, alone or as "--name=value".
bool is_global_option(std::string_view word);

// Whether the word after `word` is its value rather than a command or an option, on the command
// line: options of any command that take a value, and the global ones.
bool takes_value(std::string_view word);

}  // namespace vizizaru::commands
