// A strict JSON reader for the fuzz properties: RFC 8259 and nothing more
// (well-formed UTF-8, no raw control byte in a string, escapes as listed,
// surrogate escapes only in pairs, no leading zeros, no trailing comma).
// Strings come out as their UTF-8 bytes, objects keep their member order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utf8_check.h"

namespace check {

// Turns one JSON text into a tree of these values by recursive descent, refusing the text as a
// whole at the first departure from the grammar. The reader keeps one position, which the helpers
// move forward over what they accept; value() looks at the next byte to choose a rule, and
// object() and array() call it again for what they hold. Only the fields that suit the kind are
// filled: keys and items run in parallel for an object, and a boolean leaves no trace of which
// word it was. After a refusal the output may hold part of the tree.
struct Value {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    std::string text;               // the bytes of a string, the spelling of a number
    std::vector<Value> items;       // of an array; the values of an object's members
    std::vector<std::string> keys;  // of an object's members, in order
};

class StrictJson {
public:
    // The value that text holds, with nothing but white space around it.
    static bool parse(std::string_view text, Value &out) {
        // Checked once for the whole text, so string() can copy bytes from 0x80 up without looking
        // at them again.
        if (!is_utf8(text)) return false;
        StrictJson p(text);
        p.ws();
        if (!p.value(out, 0)) return false;
        p.ws();
        // Anything left over is a refusal: "1 2" stops at position 2 of 3.
        return p.at_ == text.size();
    }

private:
    explicit StrictJson(std::string_view t) : t_(t) {}

    bool more() const { return at_ < t_.size(); }
    // The end reads as a NUL, which no rule accepts, so callers can look ahead without a bounds
    // check of their own.
    char peek() const { return more() ? t_[at_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void ws() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
    }
    bool word(std::string_view w) {
        // substr() cuts the view short near the end, so a truncated word such as "tru" compares
        // unequal and is not read past.
        if (t_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool value(Value &v, int depth) {
        // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays pass when the
        // innermost is empty, and anything inside that one is refused.
        if (depth > 64) return false;
        switch (peek()) {
            case '{': v.kind = Value::Kind::object; return object(v, depth);
            case '[': v.kind = Value::Kind::array; return array(v, depth);
            case '"': v.kind = Value::Kind::string; return string(v.text);
            case 't': v.kind = Value::Kind::boolean; return word("true");
            case 'f': v.kind = Value::Kind::boolean; return word("false");
            case 'n': v.kind = Value::Kind::null; return word("null");
            // Any other byte lands here, the end of the text too, and number() refuses it for want
            // of a digit.
            default: v.kind = Value::Kind::number; return number(v.text);
        }
    }

    bool object(Value &v, int depth) {
        ++at_;
        ws();
        // The empty object is accepted only here: after a comma the loop asks for a key, so
        // {"a":1,} fails in string().
        if (eat('}')) return true;
        for (;;) {
            std::string key;
            Value item;
            ws();
            if (!string(key)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            if (!value(item, depth + 1)) return false;
            // Key and value are added together, only once both are read, so keys[i] always names
            // items[i]. A repeated key is kept each time.
            v.keys.push_back(std::move(key));
            v.items.push_back(std::move(item));
            ws();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }

    bool array(Value &v, int depth) {
        ++at_;
        ws();
        // As in object(), a closing bracket straight after a comma is refused, since value() finds
        // no value there.
        if (eat(']')) return true;
        for (;;) {
            Value item;
            ws();
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    bool digits() {
        const size_t start = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    bool number(std::string &spelling) {
        const size_t start = at_;
        eat('-');
        // A leading zero must stand alone: "0.5" and "-0" pass, "01" does not.
        if (eat('0')) {
            if (peek() >= '0' && peek() <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            // Takes one sign at most; in "1e+-5" the second one makes digits() fail.
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        // Kept as written and never converted, so no precision is lost and "1e2" stays distinct
        // from "100".
        spelling.assign(t_.substr(start, at_ - start));
        return true;
    }

    bool hex4(uint32_t &v) {
        // at_ never passes the end, so the subtraction cannot wrap.
        if (t_.size() - at_ < 4) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void put_utf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            // U+20AC, for example, gives e2 82 ac: its top 4 bits, then 6 and 6.
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // After "\u": one code point, a surrogate pair taken together.
    bool unicode_escape(std::string &out) {
        uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate with no high one before it.
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            if (!word("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            // Each half carries 10 bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        put_utf8(out, cp);
        return true;
    }

    bool string(std::string &out) {
        if (!eat('"')) return false;
        for (;;) {
            if (!more()) return false;
            const char c = t_[at_++];
            if (c == '"') return true;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and be
            // refused as control bytes.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (!more()) return false;
            switch (t_[at_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (!unicode_escape(out)) return false;
                    break;
                default: return false;
            }
        }
    }

    std::string_view t_;
    size_t at_ = 0;
};

}  // namespace check
