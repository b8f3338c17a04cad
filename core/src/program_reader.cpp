/*
 * Reads program JSON through the parser's event (SAX) interface instead of building a document.
 * read walks the text with two TrackingIterators that share one ReadState, so at every event the
 * handler knows how many bytes the parser has taken and can end each message with a line and
 * column. ProgramHandler keeps a stack of open levels, takes each program and keyframe in either
 * object or array form, and stops the parse at the first wrong value by returning false; only its
 * first message is kept. syntax_message rewords the parser's own syntax reports, and read then
 * allows only whitespace after the top-level value.
 */
#include "program_reader.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo/numbers.hpp"

namespace zarvo::program_reader {
namespace {

// How far the JSON parser has read. It pulls bytes through TrackingIterator one at a time, so
// `consumed` is exact; `hit_end` records that it asked for a byte past the last one.
struct ReadState {
    // Start of the text; `consumed` is measured from here.
    const char* begin = nullptr;
    std::size_t consumed = 0;
    // Sticky: once set, it stays set for the rest of the parse.
    bool hit_end = false;
};

// A forward iterator over raw bytes that writes its progress into the shared ReadState. A
// default-constructed one has no state, so it records nothing.
class TrackingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, ReadState* state) : p_(p), state_(state) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        // Recomputed from the pointer rather than counted up, so the value stays right whichever
        // copy of the iterator is stepped.
        state_->consumed = static_cast<std::size_t>(p_ - state_->begin);
        return *this;
    }
    // The copy returned shares the same ReadState, so it stays pointed at the same counters.
    TrackingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    // The parser compares its position with the end only when it wants another byte.
    bool operator==(const TrackingIterator& other) const {
        const bool same = p_ == other.p_;
        // Only an iterator that has state records the end, and only when the positions are equal,
        // which is when the parser asks for a byte past the last one.
        if (same && state_ != nullptr) state_->hit_end = true;
        return same;
    }

  private:
    const char* p_ = nullptr;
    ReadState* state_ = nullptr;
};

// The fields of each record, in the order of the array form.
constexpr std::array<std::string_view, 3> kProgramFields = {"version", "name", "keyframes"};
// The index of each name is its position in the array form, its KeyframeField value and its bit in
// Open::seen, so the order must not change.
constexpr std::array<std::string_view, 5> kKeyframeFields = {"pan", "tilt", "roll", "duration",
                                                             "hold"};
// These values are indexes into the two arrays above.
enum ProgramField { kVersion, kName, kKeyframes };
enum KeyframeField { kPan, kTilt, kRoll, kDuration, kHold };

// A JSON value as the parser reports it, enough to take it or to name it in a message.
struct JsonValue {
    // `kind` says which one of the members below holds the value; the others keep their zero
    // defaults.
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Map, Sequence } kind;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0;
    // Points at the parser's string for the event that made it; take copies it before returning
    // and never keeps the pointer.
    const std::string* string = nullptr;

    bool is_number() const {
        return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float;
    }
    // Unsigned values above 2^53 lose precision in the conversion.
    double as_double() const {
        switch (kind) {
            case Kind::Integer:
                return static_cast<double>(integer);
            case Kind::Unsigned:
                return static_cast<double>(unsigned_integer);
            default:
                return number;
        }
    }
    // Wording for messages, e.g. an Integer holding 5 gives "integer `5`". Strings go through
    // json_quoted, so their control characters come out escaped.
    std::string describe() const {
        switch (kind) {
            case Kind::Null:
                return "null";
            case Kind::Boolean:
                return fmt::format("boolean `{}`", boolean ? "true" : "false");
            case Kind::Integer:
                return fmt::format("integer `{}`", integer);
            case Kind::Unsigned:
                return fmt::format("integer `{}`", unsigned_integer);
            case Kind::Float:
                return fmt::format("floating point `{}`", number_text(number));
            case Kind::String:
                return "string " + json_quoted(*string);
            case Kind::Map:
                return "map";
            case Kind::Sequence:
                return "sequence";
        }
        // Reached only when `kind` holds no enumerator.
        return "value";
    }
};

// For the three program fields this gives "one of `version`, `name`, `keyframes`".
std::string expected_fields(std::span<const std::string_view> fields) {
    std::string text = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ", ";
        fmt::format_to(std::back_inserter(text), "`{}`", fields[i]);
    }
    return text;
}

// JSON's four whitespace bytes, used by the trailing-comma check and after the top-level value.
bool json_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parser's own syntax report, reworded. `ex` is its report, `position` the number of bytes
// its lexer had taken (one past the end when it met the end of the text); the byte that
// stopped it is the last one taken.
std::string syntax_message(std::string_view text, std::size_t position,
                           const nlohmann::detail::exception& ex) {
    if (ex.id == 406) return "number out of range";
    const std::string_view what = ex.what();
    // The part of `what` after the first `from`, up to the next `to` or to the end when `to` does
    // not follow; empty when `from` is absent.
    auto between = [&](std::string_view from, std::string_view to) -> std::string_view {
        const auto a = what.find(from);
        if (a == std::string_view::npos) return {};
        const auto start = a + from.size();
        const auto b = what.find(to, start);
        return what.substr(start, b == std::string_view::npos ? std::string_view::npos : b - start);
    };
    // The construct the parser was in, matched below against "value", "object key", "object
    // separator", "object" and "array".
    const std::string_view context = between("while parsing ", " - ");
    // Reports that carry "; last read: " are taken as lexer failures, with the lexer's own words
    // between " - " and that marker.
    const bool lexer_failed = what.find("; last read: ") != std::string_view::npos;
    const std::string_view lexer = lexer_failed ? between(" - ", "; last read: ") : "";
    // E.g. for "[1," (3 bytes) the parser reports position 4, so at_end holds.
    const bool at_end = position > text.size();
    const bool in_string = lexer.starts_with("invalid string");
    // Clamped so that text[stop - 1] is always the stopping byte and inside the text.
    const std::size_t stop = std::min(position, text.size());  // bytes up to the stopping one

    auto lexer_message = [&]() -> std::string {
        if (lexer.starts_with("invalid string: control character"))
            return "control character (\\u0000-\\u001F) found while parsing a string";
        if (lexer.starts_with("invalid string: ill-formed UTF-8")) return "invalid UTF-8 in string";
        if (lexer.starts_with("invalid string: surrogate")) return "invalid unicode code point";
        if (in_string) return "invalid escape";
        if (lexer.starts_with("invalid number")) return "invalid number";
        if (lexer.starts_with("invalid literal")) {
            // A misspelt true, false or null stops on its first wrong letter; anything else
            // stops on its first byte.
            std::size_t start = stop - 1;
            while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
            const char c = start + 1 < stop ? text[start] : '\0';
            // Tracing "[tx]": the lexer stops on `x` (stop 3), the walk back over letters reaches
            // `t` at 1, and since 2 < 3 the first letter is `t`, giving "invalid literal". For
            // "[x]" the walk does not move, start + 1 equals stop, and the message is "expected
            // value".
            return c == 't' || c == 'f' || c == 'n' ? "invalid literal" : "expected value";
        }
        return std::string(lexer);
    };
    // A closing bracket right after a comma.
    auto trailing_comma = [&] {
        // E.g. for "[1, ]" the stopping byte is `]`; the loop below skips the space and finds the
        // comma.
        if (at_end || stop == 0 || (text[stop - 1] != ']' && text[stop - 1] != '}')) return false;
        std::size_t i = stop - 1;
        while (i > 0 && json_whitespace(text[i - 1])) --i;
        return i > 0 && text[i - 1] == ',';
    };

    // Each construct gets an EOF wording when the parser ran into the end, and otherwise a wording
    // that depends on whether the lexer or the parser refused the byte.
    if (context == "value") {
        if (lexer_failed) {
            if (at_end)
                return in_string ? "EOF while parsing a string" : "EOF while parsing a value";
            return lexer_message();
        }
        if (at_end) return "EOF while parsing a value";
        return trailing_comma() ? "trailing comma" : "expected value";
    }
    if (context == "object key") {
        if (in_string) return at_end ? "EOF while parsing a string" : lexer_message();
        if (at_end) return "EOF while parsing an object";
        return trailing_comma() ? "trailing comma" : "key must be a string";
    }
    if (context == "object separator")
        return at_end ? "EOF while parsing an object" : "expected `:`";
    if (context == "object") return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    if (context == "array") return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    // Any other construct falls back to the lexer's wording, or to a plain "syntax error".
    return lexer_failed ? lexer_message() : "syntax error";
}

// Builds the Program from the parser's events. Every level of the schema is at most three deep
// (program, keyframes, keyframe); a value of the wrong shape stops the reading at once, so only
// the elements past the end of an array form are walked through without being read.
class ProgramHandler {
  public:
    using json = nlohmann::json;

    // The text and the state are held by reference, so both must outlive the handler.
    ProgramHandler(std::string_view text, ReadState& state) : text_(text), state_(state) {}

    // The parser's event interface.
    bool null() { return take({JsonValue::Kind::Null}, state_.consumed); }
    // The aggregate initializer fills `kind`, then `boolean`.
    bool boolean(bool b) { return take({JsonValue::Kind::Boolean, b}, state_.consumed); }
    bool number_integer(json::number_integer_t n) {
        // Only numbers written with a minus sign come here; "-0" is the float negative zero.
        if (n == 0) return number_float(-0.0, "-0");
        JsonValue f{JsonValue::Kind::Integer};
        f.integer = n;
        // Numbers are placed where they end, not where the parser has read to; see number_end.
        return take(f, number_end());
    }
    // Non-negative integers arrive here, and only this kind is accepted for the version.
    bool number_unsigned(json::number_unsigned_t n) {
        JsonValue f{JsonValue::Kind::Unsigned};
        f.unsigned_integer = n;
        return take(f, number_end());
    }
    // The parser's spelling of the number is not used.
    bool number_float(json::number_float_t x, const json::string_t&) {
        JsonValue f{JsonValue::Kind::Float};
        f.number = x;
        return take(f, number_end());
    }
    bool string(json::string_t& s) {
        JsonValue f{JsonValue::Kind::String};
        f.string = &s;
        // The closing quote is the last byte taken, so the position points at the end of the
        // string.
        return take(f, state_.consumed);
    }
    // Binary values are refused with a message at the current position.
    bool binary(json::binary_t&) { return fail("unexpected binary value", state_.consumed); }
    // The size hint is ignored; lengths are counted as elements arrive.
    bool start_object(std::size_t) { return take({JsonValue::Kind::Map}, state_.consumed); }
    bool start_array(std::size_t) { return take({JsonValue::Kind::Sequence}, state_.consumed); }
    bool key(json::string_t& k);
    bool end_object();
    bool end_array();
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        // The position is clamped so that a report at the end of the text points at the last byte,
        // not past it.
        return fail(syntax_message(text_, position, ex), std::min(position, text_.size()));
    }

    // Set only when the top-level object or array closed with all that it needs.
    bool finished() const { return finished_; }
    Program& program() { return program_; }
    const std::string& message() const { return message_; }

    // Only the first message is kept, so a later failure (read's fallback, or a report that
    // follows a refusal) cannot replace the one that stopped the parse. Returning false lets each
    // callback end with `return fail(...)` to stop the parser.
    bool fail(std::string what, std::size_t at) {
        if (message_.empty()) message_ = what + position_text(text_, at);
        return false;
    }

  private:
    // What the innermost open container is; Skip covers containers past the last field of an array
    // form, and everything nested in them.
    enum class Level {
        ProgramObject,
        ProgramArray,
        Keyframes,
        KeyframeObject,
        KeyframeArray,
        Skip
    };
    struct Open {
        Level level;
        // Bit i is set by key for field i and checked for duplicates and for missing fields when
        // the object ends.
        unsigned seen = 0;      // objects: one bit per field given
        // Set by key and cleared by take, so a value that has no key before it finds -1 and is
        // refused.
        int field = -1;         // objects: the field whose value comes next
        // For Skip this starts at 1 (see open) and drops to 0 when the container that opened it
        // closes.
        std::size_t count = 0;  // arrays: elements so far; Skip: nesting depth
    };

    // Where a number ends: the parser reads one byte past a number to find its end, unless
    // the number ends the text.
    std::size_t number_end() const {
        // Tracing "[5]": the parser reads `]` to see that the number has ended, so consumed is 3
        // and the number ends at 2. For the text "5", the parser's next request meets the end,
        // hit_end is set and the number ends at consumed, which is 1.
        return state_.hit_end ? state_.consumed : state_.consumed - 1;
    }

    // Routes a value or the start of a container by the level on top of the stack.
    bool take(const JsonValue& v, std::size_t at);
    bool take_program_field(int field, const JsonValue& v, std::size_t at);
    bool take_keyframe_field(int field, const JsonValue& v, std::size_t at);
    bool wrong_type(const JsonValue& v, std::string_view expected, std::size_t at) {
        return fail(fmt::format("invalid type: {}, expected {}", v.describe(), expected), at);
    }
    bool open(Level level) {
        stack_.push_back({level});
        // The Skip entry counts the container that opened it as depth 1.
        if (level == Level::Skip) stack_.back().count = 1;
        return true;
    }

    std::string_view text_;
    ReadState& state_;
    std::vector<Open> stack_;
    Program program_;
    // The keyframe being filled; it is reset as each element of `keyframes` starts and is appended
    // once that element closes.
    Keyframe keyframe_;
    // Read through finished().
    bool finished_ = false;
    std::string message_;
};

bool ProgramHandler::take(const JsonValue& v, std::size_t at) {
    const bool container = v.kind == JsonValue::Kind::Map || v.kind == JsonValue::Kind::Sequence;
    // With nothing open, the top-level value must be a map or a sequence.
    if (stack_.empty()) {
        if (v.kind == JsonValue::Kind::Map) return open(Level::ProgramObject);
        if (v.kind == JsonValue::Kind::Sequence) return open(Level::ProgramArray);
        return wrong_type(v, "struct Program", at);
    }
    Open& top = stack_.back();
    switch (top.level) {
        case Level::Skip:
            // Inside skipped content only containers change the depth; their ends bring it back
            // down.
            if (container) ++top.count;
            return true;
        case Level::ProgramObject: {
            // Clearing the field means a second value without a new key hits "unexpected value".
            const int field = std::exchange(top.field, -1);
            return take_program_field(field, v, at);
        }
        case Level::KeyframeObject: {
            const int field = std::exchange(top.field, -1);
            return take_keyframe_field(field, v, at);
        }
        case Level::ProgramArray:
        case Level::KeyframeArray: {
            // E.g. for the program array [1, "n", [], 7] the fourth element has index 3, which is
            // past the three fields, so it is only counted and end_array reports "invalid length
            // 4".
            const std::size_t index = top.count++;
            const bool program = top.level == Level::ProgramArray;
            const std::size_t fields = program ? kProgramFields.size() : kKeyframeFields.size();
            // Elements past the last field are only counted, for the length in the message.
            if (index >= fields) return container ? open(Level::Skip) : true;
            const int field = static_cast<int>(index);
            return program ? take_program_field(field, v, at) : take_keyframe_field(field, v, at);
        }
        case Level::Keyframes:
            // Each keyframe starts from Keyframe's defaults, so fields it leaves out keep them.
            keyframe_ = Keyframe{};
            if (v.kind == JsonValue::Kind::Map) return open(Level::KeyframeObject);
            if (v.kind == JsonValue::Kind::Sequence) return open(Level::KeyframeArray);
            return wrong_type(v, "struct Keyframe", at);
    }
    return fail("unexpected value", at);
}

bool ProgramHandler::take_program_field(int field, const JsonValue& v, std::size_t at) {
    switch (field) {
        case kVersion:
            if (v.kind == JsonValue::Kind::Unsigned) {
                // E.g. 4294967296 is refused with "invalid value" rather than wrapped.
                if (v.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
                    return fail(fmt::format("invalid value: {}, expected u32", v.describe()), at);
                program_.version = static_cast<std::uint32_t>(v.unsigned_integer);
                return true;
            }
            // A negative integer is a wrong value rather than a wrong type; zero never gets here
            // because "-0" is passed on as a float. A float such as 1.0 falls through to
            // wrong_type.
            if (v.kind == JsonValue::Kind::Integer)
                return fail(fmt::format("invalid value: {}, expected u32", v.describe()), at);
            return wrong_type(v, "u32", at);
        case kName:
            // Null clears the name, the same as leaving it out.
            if (v.kind == JsonValue::Kind::Null) {
                program_.name.reset();
                return true;
            }
            if (v.kind == JsonValue::Kind::String) {
                program_.name = *v.string;
                return true;
            }
            return wrong_type(v, "a string", at);
        case kKeyframes:
            // Each element of the sequence is then opened as a keyframe by take.
            if (v.kind == JsonValue::Kind::Sequence) return open(Level::Keyframes);
            return wrong_type(v, "a sequence", at);
    }
    return fail("unexpected value", at);
}

bool ProgramHandler::take_keyframe_field(int field, const JsonValue& v, std::size_t at) {
    // Only pan, tilt and roll may be null; duration and hold must be numbers.
    std::optional<double>* axis = field == kPan    ? &keyframe_.pan
                                  : field == kTilt ? &keyframe_.tilt
                                  : field == kRoll ? &keyframe_.roll
                                                   : nullptr;
    if (axis != nullptr && v.kind == JsonValue::Kind::Null) {
        axis->reset();
        return true;
    }
    // Any numeric kind is accepted and converted, e.g. the integer 3 becomes 3.0.
    if (!v.is_number()) return wrong_type(v, "f64", at);
    const double x = v.as_double();
    if (axis != nullptr) {
        *axis = x;
    } else if (field == kDuration) {
        keyframe_.duration = x;
    } else if (field == kHold) {
        keyframe_.hold = x;
    } else {
        return fail("unexpected value", at);
    }
    return true;
}

// Keys only come inside objects, and the only objects opened are ProgramObject, KeyframeObject and
// Skip; any level but ProgramObject is matched against the keyframe fields.
bool ProgramHandler::key(json::string_t& k) {
    if (stack_.empty()) return fail("unexpected key", state_.consumed);
    Open& top = stack_.back();
    // Keys inside skipped content are not checked.
    if (top.level == Level::Skip) return true;
    const bool program = top.level == Level::ProgramObject;
    const std::span<const std::string_view> fields =
        program ? std::span<const std::string_view>(kProgramFields)
                : std::span<const std::string_view>(kKeyframeFields);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] != k) continue;
        // E.g. a second "name" in the same object is refused at the key.
        if (top.seen & (1u << i))
            return fail(fmt::format("duplicate field `{}`", fields[i]), state_.consumed);
        top.seen |= 1u << i;
        top.field = static_cast<int>(i);
        return true;
    }
    // The key goes into the message as JSON would escape it, so that control characters in a
    // file never reach the terminal.
    const std::string shown = json_quoted(k);
    // The substr drops the quotes that json_quoted adds.
    return fail(
        fmt::format("unknown field `{}`, expected {}",
                    std::string_view(shown).substr(1, shown.size() - 2), expected_fields(fields)),
        state_.consumed);
}

// Checks the fields an object form needs, fills defaults and hands the finished record up.
bool ProgramHandler::end_object() {
    if (stack_.empty()) return fail("unexpected end of object", state_.consumed);
    Open& top = stack_.back();
    switch (top.level) {
        case Level::Skip:
            if (--top.count == 0) stack_.pop_back();
            return true;
        case Level::ProgramObject:
            // Only `keyframes` is required; a missing version becomes 1, and a missing name keeps
            // Program's default.
            if (!(top.seen & (1u << kKeyframes)))
                return fail("missing field `keyframes`", state_.consumed);
            if (!(top.seen & (1u << kVersion))) program_.version = 1;
            stack_.pop_back();
            finished_ = true;
            return true;
        case Level::KeyframeObject:
            if (!(top.seen & (1u << kDuration)))
                return fail("missing field `duration`", state_.consumed);
            // A missing hold becomes 0; a missing pan, tilt or roll keeps the value it got from
            // Keyframe{}.
            if (!(top.seen & (1u << kHold))) keyframe_.hold = 0;
            stack_.pop_back();
            program_.keyframes.push_back(keyframe_);
            return true;
        // Reached when the top of the stack is an array level.
        default:
            return fail("unexpected end of object", state_.consumed);
    }
}

bool ProgramHandler::end_array() {
    if (stack_.empty()) return fail("unexpected end of array", state_.consumed);
    Open& top = stack_.back();
    switch (top.level) {
        case Level::Skip:
            if (--top.count == 0) stack_.pop_back();
            return true;
        // The keyframes list closes; each keyframe was already appended as it closed.
        case Level::Keyframes:
            stack_.pop_back();
            return true;
        case Level::ProgramArray:
            // The program array needs exactly three elements; elements past them were counted and
            // skipped.
            if (top.count != kProgramFields.size())
                return fail(
                    fmt::format("invalid length {}, expected struct Program with 3 elements",
                                top.count),
                    state_.consumed);
            stack_.pop_back();
            finished_ = true;
            return true;
        case Level::KeyframeArray:
            // The hold may be left out; the other four are needed.
            if (top.count < kHold || top.count > kKeyframeFields.size())
                return fail(
                    fmt::format("invalid length {}, expected struct Keyframe with 5 elements",
                                top.count),
                    state_.consumed);
            // A count of 4 (the value of kHold) means the hold was left out.
            if (top.count == kHold) keyframe_.hold = 0;
            stack_.pop_back();
            program_.keyframes.push_back(keyframe_);
            return true;
        default:
            return fail("unexpected end of array", state_.consumed);
    }
}

}  // namespace

std::string position_text(std::string_view text, std::size_t consumed) {
    consumed = std::min(consumed, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

std::string json_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// The text is parsed once; the result is either the Program as the handler built it or the
// handler's first message.
expected<Program, std::string> read(std::string_view text) {
    // A byte-order mark is not part of the format (the parser would skip it silently).
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF)
        return unexpected<std::string>("expected value" + position_text(text, 1));

    ReadState state{text.data()};
    ProgramHandler handler(text, state);
    // Both iterators share the state, so whichever side the parser compares records the end.
    const TrackingIterator first(text.data(), &state);
    const TrackingIterator last(text.data() + text.size(), &state);
    bool parsed = false;
    try {
        // strict=false lets the parser stop after the first value instead of requiring the end of
        // input; the loop below checks what follows.
        parsed =
            nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
    } catch (const std::exception& e) {
        // Only running out of memory can get here; the text is refused all the same.
        return unexpected<std::string>(std::string("can't parse: ") + e.what());
    }
    if (!parsed || !handler.finished()) {
        // When neither the parser nor the handler left a message, the failure is reported at the
        // end of the text.
        if (handler.message().empty()) handler.fail("EOF while parsing a value", text.size());
        return unexpected<std::string>(handler.message());
    }
    // Reading stopped at the closing bracket; only whitespace may follow it.
    for (std::size_t i = state.consumed; i < text.size(); ++i) {
        // i + 1 makes the column count the offending character itself, e.g. "[] x" reports column
        // 4.
        if (!json_whitespace(text[i]))
            return unexpected<std::string>("trailing characters" + position_text(text, i + 1));
    }
    return std::move(handler.program());
}

}  // namespace zarvo::program_reader
