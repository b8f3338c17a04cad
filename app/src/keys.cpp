#include "keys.hpp"

#include <optional>

#include <fmt/format.h>

namespace vizizaru {
namespace {

constexpr char kEscape = '\x1b';

// Control sequences end with a byte from '@' to '~'; parameters and intermediates come before.
bool final_byte(char c) {
    return c >= '@' && c <= '~';
}

}  // namespace

std::string key_name(const Key& key) {
    switch (key.kind) {
        case Key::Kind::Up:
            return "up";
        case Key::Kind::Down:
            return "down";
        case Key::Kind::Left:
            return "left";
        case Key::Kind::Right:
            return "right";
        case Key::Kind::Enter:
            return "enter";
        case Key::Kind::Backspace:
            return "backspace";
        case Key::Kind::Delete:
            return "delete";
        case Key::Kind::Escape:
            return "escape";
        case Key::Kind::CtrlC:
            return "ctrl-c";
        case Key::Kind::CtrlD:
            return "ctrl-d";
        case Key::Kind::Char:
            break;
    }
    return fmt::format("'{}'", key.ch);
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
    held_.append(bytes);
    std::vector<Key> keys;
    while (!held_.empty() && decode_one(keys)) {
    }
    return keys;
}

std::vector<Key> KeyDecoder::flush() {
    std::vector<Key> keys;
    if (held_.empty()) return keys;
    // Only a lone escape (or one followed by a prefix that never completed) is left here.
    if (held_.size() == 1) keys.push_back({Key::Kind::Escape});
    held_.clear();
    return keys;
}

bool KeyDecoder::decode_one(std::vector<Key>& keys) {
    const char c = held_[0];
    auto take = [&](std::size_t n, std::optional<Key> key) {
        held_.erase(0, n);
        if (key) keys.push_back(*key);
        return true;
    };
    if (c != kEscape) {
        switch (c) {
            case '\r':
            case '\n':
                return take(1, Key{Key::Kind::Enter});
            case '\x7f':
            case '\b':
                return take(1, Key{Key::Kind::Backspace});
            case '\x03':
                return take(1, Key{Key::Kind::CtrlC});
            case '\x04':
                return take(1, Key{Key::Kind::CtrlD});
            default:
                break;
        }
        const auto u = static_cast<unsigned char>(c);
        // Other control bytes mean nothing here; bytes of multi-byte characters neither.
        if (u < 0x20 || u >= 0x80) return take(1, std::nullopt);
        return take(1, Key::character(c));
    }
    if (held_.size() < 2) return false;
    const char kind = held_[1];
    if (kind == '[') {
        // CSI: parameters, then the final byte. Arrows are "ESC [ A"…, or with modifiers
        // "ESC [ 1 ; 2 A"; Delete is "ESC [ 3 ~".
        std::size_t i = 2;
        while (i < held_.size() && !final_byte(held_[i])) {
            // A stray escape inside means the sequence was cut off: start again from it.
            if (held_[i] == kEscape) return take(i, std::nullopt);
            ++i;
        }
        if (i == held_.size()) return false;
        const std::string_view params(held_.data() + 2, i - 2);
        std::optional<Key> key;
        switch (held_[i]) {
            case 'A':
                key = Key{Key::Kind::Up};
                break;
            case 'B':
                key = Key{Key::Kind::Down};
                break;
            case 'C':
                key = Key{Key::Kind::Right};
                break;
            case 'D':
                key = Key{Key::Kind::Left};
                break;
            case '~':
                if (params == "3") key = Key{Key::Kind::Delete};
                break;
            default:
                break;
        }
        return take(i + 1, key);
    }
    if (kind == 'O') {
        // SS3: the arrows of a terminal in application cursor mode.
        if (held_.size() < 3) return false;
        std::optional<Key> key;
        switch (held_[2]) {
            case 'A':
                key = Key{Key::Kind::Up};
                break;
            case 'B':
                key = Key{Key::Kind::Down};
                break;
            case 'C':
                key = Key{Key::Kind::Right};
                break;
            case 'D':
                key = Key{Key::Kind::Left};
                break;
            default:
                break;
        }
        return take(3, key);
    }
    // Escape followed by anything else (Alt+key, or Escape pressed twice): the Escape key, and
    // the next byte is read on its own.
    return take(1, Key{Key::Kind::Escape});
}

}  // namespace vizizaru
