/*
 * Splits a session line into words the way a shell splits a simple command, and joins words back
 * into a line that splits into the same words. Quoted and unquoted pieces that touch build one
 * word, and every error returns at once with its message, so a failed line gives no words. Joining
 * writes a word bare only when all its characters are in a fixed plain set, and wraps every other
 * word in single quotes.
 */
#include "words.hpp"

namespace vizizaru::session {

// The word being built carries over between pieces, so a'b'"c" becomes the one word abc.
Words split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // also true for a word made only of quotes: '' is an empty word
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '#' && !in_word) {
            // A # begins a comment only where no word has started, so a#b stays the single word
            // a#b; the rest of the line is ignored.
            break;
        } else if (c == '\\') {
            // A trailing backslash has nothing to escape, so the whole line is rejected instead of
            // keeping the backslash.
            if (i + 1 >= line.size())
                return zarvo::unexpected(std::string("the line ends with a backslash"));
            word.push_back(line[i + 1]);
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            // Inside single quotes nothing is special, backslash included, so the text is taken as
            // it stands up to the next quote.
            const auto close = line.find('\'', i + 1);
            if (close == std::string_view::npos)
                return zarvo::unexpected(std::string("a single quote is not closed"));
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= line.size())
                    return zarvo::unexpected(std::string("a double quote is not closed"));
                const char d = line[i];
                if (d == '"') break;
                // Inside double quotes a backslash escapes only these; elsewhere it stays.
                if (d == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) {
                    word.push_back(line[i + 1]);
                    i += 2;
                    continue;
                }
                // Any other backslash is kept together with the character after it: "a\nb" gives
                // the four characters a, backslash, n, b.
                word.push_back(d);
                ++i;
            }
            in_word = true;
            // Steps past the closing double quote.
            ++i;
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    // Flushes the last word when the line ends without whitespace after it.
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        // An empty word is never plain, so it is written as '' and still reads back as a word.
        const bool plain = !word.empty() && word.find_first_not_of(
                                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789-_.,:=+/@%") == std::string::npos;
        if (plain) {
            line += word;
            continue;
        }
        line += '\'';
        for (char c : word) {
            // A quote cannot appear inside single quotes, so it closes them, adds an escaped quote
            // and reopens: it's becomes 'it'\''s'.
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
    }
    return line;
}

}  // namespace vizizaru::session
