#pragma once
// The keys of an interactive terminal in raw mode, decoded from the bytes it sends: arrow keys
// as escape sequences, Enter, Backspace, Escape, Ctrl-C and plain characters.

#include <string>
#include <string_view>
#include <vector>

namespace vizizaru {

struct Key {
    enum class Kind { Char, Up, Down, Left, Right, Enter, Backspace, Delete, Escape, CtrlC, CtrlD };
    Kind kind = Kind::Char;
    char ch = 0;  // the character, for Char only

    static Key character(char c) { return {Kind::Char, c}; }
    bool is(char c) const { return kind == Kind::Char && ch == c; }
    bool operator==(const Key&) const = default;
};

// A name for messages and tests: "up", "enter", "'x'".
std::string key_name(const Key& key);

// Bytes go in as they come, in pieces of any size; whole keys come out. A lone escape byte is
// either the Escape key or the start of a sequence that is still arriving: it is held until
// more bytes show which, or until the caller sees the terminal stay quiet and calls `flush`.
class KeyDecoder {
  public:
    std::vector<Key> feed(std::string_view bytes);

    // True while an escape byte or an unfinished sequence is held back.
    bool pending() const { return !held_.empty(); }

    // The terminal has been quiet since the held bytes: a lone escape is the Escape key; an
    // unfinished sequence is dropped.
    std::vector<Key> flush();

  private:
    // Decodes as much of held_ as is complete; returns false when the rest must wait.
    bool decode_one(std::vector<Key>& keys);
    std::string held_;
};

}  // namespace vizizaru
