/*
 * Checks that a text is one strict JSON value and, on request, keeps it as a tree. A recursive
 * descent over a borrowed view does both: one cursor moves through the text, and a step that fails
 * records the error and returns false, which its callers pass straight up. The destination is a
 * pointer that may be null, so checking and reading take the same path and accept the same texts.
 * Where a tree is kept, strings are decoded and each value's byte range is noted, so that the raw
 * text can be cut out again.
 */
#include "json_reader.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tst {

namespace {

// Nesting beyond this is refused rather than risking the stack.
constexpr int max_depth = 512;

// Good for one read: the cursor and the recorded error are never reset. The text is viewed, not
// copied, so it must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    // Reads the whole text as one value, into out when out is not null.
    std::string read(JsonValue *out) {
        ws();
        if (!value(out, 0)) return error();
        ws();
        if (at_ != t_.size()) fail("text after the value");
        return error();
    }

private:
    // An empty result means success, so a message given to fail must not be empty. "true x" gives
    // "byte 5: text after the value".
    std::string error() const { return why_.empty() ? "" : "byte " + std::to_string(where_) + ": " + why_; }

    // The first error wins, and its offset is the cursor at that moment; callers that want an
    // earlier place named move at_ back before calling. It returns false so that a caller can fail
    // and return in one statement.
    bool fail(const char *why) {
        if (why_.empty()) {
            why_ = why;
            where_ = at_;
        }
        return false;
    }

    bool more() const { return at_ < t_.size(); }
    // Gives 0 at the end of the text, but a NUL byte in the text gives 0 too; where the two must
    // differ, more() has to be asked.
    unsigned char peek() const { return more() ? static_cast<unsigned char>(t_[at_]) : 0; }
    bool eat(char c) {
        if (!more() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    void ws() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }

    // One value, kept in v when v is not null (nothing is allocated
    // otherwise), with where it lies.
    bool value(JsonValue *v, int depth) {
        if (v != nullptr) v->begin = at_;
        const bool ok = one_value(v, depth);
        if (v != nullptr) v->end = at_;
        return ok;
    }

    bool one_value(JsonValue *v, int depth) {
        using Kind = JsonValue::Kind;
        // The outermost value has depth 0, so 512 nested arrays are accepted if the innermost is
        // empty, while anything inside that one is at depth 512 and refused.
        if (depth >= max_depth) return fail("nested too deep");
        switch (peek()) {
            case '{': return set_kind(v, Kind::object) && object(v, depth + 1);
            case '[': return set_kind(v, Kind::array) && array(v, depth + 1);
            case '"': return set_kind(v, Kind::string) && string(v == nullptr ? nullptr : &v->text);
            case 't': return set_kind(v, Kind::boolean) && literal("true", v);
            case 'f': return set_kind(v, Kind::boolean) && literal("false", v);
            case 'n': return set_kind(v, Kind::null) && literal("null", v);
            default: return set_kind(v, Kind::number) && number(v);
        }
    }

    // The result is always true so that it can stand before the && in one_value; the kind is
    // therefore set even on a value that then fails.
    static bool set_kind(JsonValue *v, JsonValue::Kind kind) {
        if (v != nullptr) v->kind = kind;
        return true;
    }

    // The spelling of a literal or number that began at start.
    void spelling(JsonValue *v, size_t start) const {
        if (v != nullptr) v->text.assign(t_.substr(start, at_ - start));
    }

    bool literal(std::string_view word, JsonValue *v) {
        // substr shortens itself at the end of the text, so a cut-off "tru" simply compares
        // unequal. What follows the word is left to the caller: "truex" fails in read, at byte 4.
        if (t_.substr(at_, word.size()) != word) return fail("unknown literal");
        at_ += word.size();
        spelling(v, at_ - word.size());
        return true;
    }

    // The next member's or item's place in v (null when nothing is kept).
    static JsonValue *next_item(JsonValue *v) { return v == nullptr ? nullptr : &v->items.emplace_back(); }

    bool object(JsonValue *v, int depth) {
        ++at_;  // {
        ws();
        if (eat('}')) return true;
        std::set<std::string> names;
        for (;;) {
            ws();
            std::string name;
            const size_t name_at = at_;
            if (peek() != '"') return fail("expected a member name");
            if (!string(&name)) return false;
            if (!names.insert(name).second) {
                // Back to the opening quote, so that the error points at the second name and not
                // behind it.
                at_ = name_at;
                return fail("member name repeated");
            }
            ws();
            if (!eat(':')) return fail("expected ':'");
            ws();
            if (v != nullptr) v->keys.push_back(std::move(name));
            // The key is pushed just before its item is made, which keeps keys and items the same
            // length even if the value fails.
            if (!value(next_item(v), depth)) return false;
            ws();
            if (eat('}')) return true;
            if (!eat(',')) return fail("expected ',' or '}'");
        }
    }

    bool array(JsonValue *v, int depth) {
        ++at_;  // [
        ws();
        if (eat(']')) return true;
        for (;;) {
            ws();
            // After a comma a value must follow: in "[1,]" the ']' reaches number, which reports
            // "expected a value".
            if (!value(next_item(v), depth)) return false;
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return fail("expected ',' or ']'");
        }
    }

    bool digits() {
        const size_t start = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(JsonValue *v) {
        const size_t start = at_;
        eat('-');
        // A leading zero stands alone: in "01" the number ends after the 0, and the caller trips
        // over the 1.
        if (peek() == '0') {
            ++at_;
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            at_ = start;
            return fail(more() ? "expected a value" : "unexpected end");
        }
        if (eat('.') && !digits()) return fail("expected a digit after '.'");
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (!eat('+')) eat('-');
            if (!digits()) return fail("expected a digit in the exponent");
        }
        spelling(v, start);
        return true;
    }

    // Four hex digits after \u.
    std::optional<uint32_t> hex4() {
        uint32_t v = 0;
        // A bad digit returns before the cursor advances, so the error names that digit's place.
        for (int i = 0; i < 4; ++i, ++at_) {
            const unsigned char c = peek();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return std::nullopt;
        }
        return v;
    }

    static void append_utf8(uint32_t cp, std::string *out) {
        if (out == nullptr) return;
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xe0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // \uXXXX, with a high surrogate only as the first half of a pair.
    bool unicode_escape(std::string *out) {
        const auto hi = hex4();
        if (!hi) return fail("expected four hex digits after \\u");
        if (*hi >= 0xdc00 && *hi <= 0xdfff) return fail("low surrogate without a high one");
        if (*hi < 0xd800 || *hi > 0xdbff) {
            append_utf8(*hi, out);
            return true;
        }
        if (!eat('\\') || !eat('u')) return fail("high surrogate without a low one");
        const auto lo = hex4();
        if (!lo) return fail("expected four hex digits after \\u");
        if (*lo < 0xdc00 || *lo > 0xdfff) return fail("high surrogate without a low one");
        append_utf8(0x10000 + ((*hi - 0xd800) << 10) + (*lo - 0xdc00), out);
        return true;
    }

    bool escape(std::string *out) {
        ++at_;  // backslash
        const unsigned char c = peek();
        ++at_;
        switch (c) {
            case '"': return append('"', out);
            case '\\': return append('\\', out);
            case '/': return append('/', out);
            case 'b': return append('\b', out);
            case 'f': return append('\f', out);
            case 'n': return append('\n', out);
            case 'r': return append('\r', out);
            case 't': return append('\t', out);
            case 'u': return unicode_escape(out);
            // Steps back onto the byte after the backslash, or to the end of the text if there was
            // none, so the cursor never stays beyond the end.
            default: --at_; return fail("unknown escape");
        }
    }

    static bool append(char c, std::string *out) {
        if (out != nullptr) *out += c;
        return true;
    }

    // One UTF-8 sequence of two to four bytes (RFC 3629: no overlong form,
    // no surrogate, nothing above U+10FFFF).
    bool utf8(std::string *out) {
        const unsigned char b = peek();
        int tail;
        unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            tail = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            tail = 2;
            // Only the second byte's range depends on the first: 0xe0 and 0xf0 raise its lower
            // bound against overlong forms, 0xed lowers the upper one against surrogates, and 0xf4
            // against code points above U+10FFFF.
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            tail = 3;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        } else {
            return fail("invalid UTF-8");
        }
        const size_t start = at_;
        ++at_;
        for (int i = 0; i < tail; ++i, ++at_) {
            // A sequence cut off by the end of the text reads as 0 here, which is below either
            // bound and fails.
            const unsigned char c = peek();
            if (c < (i == 0 ? lo : 0x80) || c > (i == 0 ? hi : 0xbf)) {
                at_ = start;
                return fail("invalid UTF-8");
            }
        }
        if (out != nullptr) out->append(t_.substr(start, at_ - start));
        return true;
    }

    // A string; its decoded content goes to out when out is not null.
    bool string(std::string *out) {
        ++at_;  // opening quote
        for (;;) {
            // Must come before peek, whose 0 at the end would otherwise be reported as a control
            // byte.
            if (!more()) return fail("unterminated string");
            const unsigned char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return fail("control byte in a string");
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c >= 0x80) {
                if (!utf8(out)) return false;
            } else {
                append(static_cast<char>(c), out);
                ++at_;
            }
        }
    }

    std::string_view t_;
    size_t at_ = 0;
    std::string why_;
    size_t where_ = 0;
};

}  // namespace

const JsonValue *JsonValue::member(std::string_view name) const {
    for (size_t i = 0; i < keys.size() && i < items.size(); ++i)
        if (keys[i] == name) return &items[i];
    return nullptr;
}

std::string read_json(std::string_view text, JsonValue &out) {
    // Reading appends to keys and items, so leftovers of an earlier read have to go first. For the
    // same reason text must not view into out.
    out = JsonValue{};
    return Parser(text).read(&out);
}

std::string json_error(std::string_view text) { return Parser(text).read(nullptr); }

std::optional<JsonObject> parse_json_line(std::string_view line) {
    JsonValue v;
    if (!read_json(line, v).empty() || v.kind != JsonValue::Kind::object) return std::nullopt;
    JsonObject o;
    for (size_t i = 0; i < v.keys.size(); ++i) {
        const JsonValue &m = v.items[i];
        if (m.kind == JsonValue::Kind::string)
            o.strings[v.keys[i]] = m.text;
        else
            o.others[v.keys[i]].assign(line.substr(m.begin, m.end - m.begin));
    }
    return o;
}

}  // namespace tst
