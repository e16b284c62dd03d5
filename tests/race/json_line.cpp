/*
 * Checks and reads one line of JSON by recursive descent, with one method for each kind of value.
 * They share a single cursor, at_, which moves forward through the text, and a false from any of
 * them passes up and rejects the whole line. Members of the outermost object are stored; nested
 * objects and arrays are walked just to check their form and find where they end.
 */
#include "json_line.h"

#include <cstdint>
#include <cstdlib>

namespace race {

namespace {

class Reader {
public:
    // Keeps a reference, so the text must outlive the reader; parse_json_line() uses it up within
    // one expression.
    explicit Reader(const std::string &text) : s_(text) {}

    // White space may follow the closing brace, but anything else there rejects the line, and the
    // members gathered so far are dropped.
    std::optional<JsonObject> object_line() {
        JsonObject obj;
        if (!object(&obj)) return std::nullopt;
        space();
        if (at_ != s_.size()) return std::nullopt;
        return obj;
    }

private:
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n'))
            ++at_;
    }
    // Skips white space even when it fails, so the cursor is then at the next real character and
    // another one can be tried.
    bool eat(char c) {
        space();
        if (at_ >= s_.size() || s_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool peek(char c) {
        space();
        return at_ < s_.size() && s_[at_] == c;
    }

    // Members of string value are kept in obj (when given), and the text of
    // the others.
    bool object(JsonObject *obj) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        // A comma must be followed by another name, so {"a":1,} fails on the closing brace.
        do {
            std::string name, text;
            if (!peek('"') || !string(name) || !eat(':')) return false;
            if (peek('"')) {
                if (!string(text)) return false;
                // For a repeated name the last string wins.
                if (obj != nullptr) obj->strings[name] = text;
            } else {
                // peek() has already skipped the white space, so the kept text starts at the
                // value: {"n": 12} stores 12.
                const size_t start = at_;
                if (!value()) return false;
                if (obj != nullptr) obj->others[name] = s_.substr(start, at_ - start);
            }
        } while (eat(','));
        return eat('}');
    }

    bool array() {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!value()) return false;
        } while (eat(','));
        return eat(']');
    }

    // The first character picks the kind. The peek() calls also skip white space, which the
    // comparison with the bare words depends on, as it looks exactly at at_.
    bool value() {
        std::string ignored;
        if (peek('"')) return string(ignored);
        if (peek('{')) return object(nullptr);
        if (peek('[')) return array();
        for (const char *word : {"true", "false", "null"}) {
            const std::string w(word);
            if (s_.compare(at_, w.size(), w) == 0) {
                at_ += w.size();
                return true;
            }
        }
        return number();
    }

    // An empty run fails, which is how value() rejects a missing value, as in [1,].
    bool number() {
        const size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        while (at_ < s_.size() && ((s_[at_] >= '0' && s_[at_] <= '9') || s_[at_] == '.' || s_[at_] == 'e' ||
                                   s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
            ++at_;
        return at_ > start;
    }

    // Writes one to four bytes, six bits to each byte after the first: U+00E9 becomes c3 a9.
    static void put_utf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Four characters must remain and strtoul must use them all; the cursor moves only on success.
    bool hex4(uint32_t &cp) {
        if (at_ + 4 > s_.size()) return false;
        char *end = nullptr;
        const std::string digits = s_.substr(at_, 4);
        cp = static_cast<uint32_t>(strtoul(digits.c_str(), &end, 16));
        if (end != digits.c_str() + 4) return false;
        at_ += 4;
        return true;
    }

    // The cursor is already past the backslash here.
    bool escape(std::string &out) {
        if (at_ >= s_.size()) return false;
        const char c = s_[at_++];
        switch (c) {
            case '"':
            case '\\':
            case '/': out += c; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t low = 0;
            if (s_.compare(at_, 2, "\\u") != 0) return false;
            at_ += 2;
            if (!hex4(low) || low < 0xdc00 || low >= 0xe000) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        put_utf8(out, cp);
        return true;
    }

    // Appends to out, so callers pass an empty string. Bytes from 0x80 up are copied as they are,
    // and text that ends before the closing quote fails.
    bool string(std::string &out) {
        if (!eat('"')) return false;
        while (at_ < s_.size()) {
            // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes
            // below.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // a control byte must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
            } else if (!escape(out)) {
                return false;
            }
        }
        return false;
    }

    const std::string &s_;
    size_t at_ = 0;
};

}  // namespace

std::optional<JsonObject> parse_json_line(const std::string &line) { return Reader(line).object_line(); }

}  // namespace race
