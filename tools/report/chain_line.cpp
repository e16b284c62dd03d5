/*
 * Pulls the few members the chain check needs out of one line, without building a JSON tree.
 * parse_chain_line() resets the result and runs the parser, which calls Reader for each token.
 * Reader fills the result and sets flags for what it found or refused. The flags outlive a parse
 * that stops early, so a cut line can still be accepted on what came before the cut. On a refusal
 * the result may be partly filled.
 */
#include "chain_line.h"

#include <nlohmann/json.hpp>

#include "record.h"

namespace report {

namespace {

using nlohmann::json;

enum class Key { other, run, seq, prev, type, chain };

Key key_of(std::string_view k) {
    if (k == "run") return Key::run;
    if (k == "seq") return Key::seq;
    if (k == "prev") return Key::prev;
    if (k == "type") return Key::type;
    if (k == "chain") return Key::chain;
    return Key::other;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits make a byte: "1f" gives 1 << 4 | 15 = 31. Upper-case digits are refused, and out may
// be partly written when this returns false.
bool digest_of(std::string_view hex, Sha256Digest &out) {
    if (hex.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The top-level members, by the parser's events; the first of a name
// counts (the chain covers the bytes of any other).
class Reader {
public:
    explicit Reader(ChainLine &out) : out_(out) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    // The parser reports whole numbers without a minus sign as unsigned, so a negative "seq" ends
    // in value() and is not taken.
    bool number_integer(json::number_integer_t v) {
        return v > 0 ? number_unsigned(static_cast<json::number_unsigned_t>(v)) : value();
    }
    bool number_unsigned(json::number_unsigned_t v);
    bool number_float(json::number_float_t, const json::string_t &) { return value(); }
    bool string(json::string_t &s);
    bool binary(json::binary_t &) { return value(); }
    // At depth 1 the object is itself a member's value, so value() is called for its effect on
    // bad_prev: {"prev":{}} is a fault.
    bool start_object(std::size_t) {
        if (depth_ == 0) object = true;
        if (depth_ == 1) value();
        return enter();
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 1) value();
        return depth_ > 0 && enter();  // a top-level array is no record
    }
    bool end_array() {
        --depth_;
        return true;
    }
    // Keys of nested objects leave key_ alone; the depth tests keep their values from being taken
    // for top-level ones.
    bool key(json::string_t &k) {
        if (depth_ == 1) key_ = key_of(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    bool object = false;
    bool too_deep = false;
    bool have_run = false, have_seq = false, have_prev = false, have_type = false, bad_prev = false;

private:
    bool enter() {
        if (depth_ >= max_depth) {
            too_deep = true;
            return false;
        }
        ++depth_;
        return true;
    }
    // A value the check does not read; one of its members of another kind
    // is a fault of the line.
    bool value() {
        if (depth_ == 1 && key_ == Key::prev && !have_prev) bad_prev = true;
        return true;
    }

    ChainLine &out_;
    int depth_ = 0;
    Key key_ = Key::other;
};

// Zero leaves have_seq unset, so a line whose only "seq" is 0 is refused like one without it.
bool Reader::number_unsigned(json::number_unsigned_t v) {
    if (depth_ != 1 || key_ != Key::seq || have_seq || v == 0) return value();
    out_.seq = v;
    have_seq = true;
    return true;
}

bool Reader::string(json::string_t &s) {
    if (depth_ != 1) return value();
    switch (key_) {
        case Key::run:
            if (!have_run) out_.run.swap(s);
            have_run = true;
            return true;
        case Key::type:
            if (!have_type) out_.type.swap(s);
            have_type = true;
            return true;
        case Key::chain:
            if (out_.chain.empty()) out_.chain.swap(s);
            return true;
        // Once bad_prev is set it stays, and a later well-formed "prev" cannot set have_prev.
        case Key::prev:
            if (!have_prev && !digest_of(s, out_.prev)) bad_prev = true;
            have_prev = have_prev || !bad_prev;
            return true;
        default: return value();
    }
}

}  // namespace

bool parse_chain_line(std::string_view line, bool cut, ChainLine &out, std::string &why) {
    out = ChainLine{};
    Reader reader(out);
    const bool parsed = json::sax_parse(line.begin(), line.end(), &reader);
    // Tested first, since enter() also stops the parse: the line would otherwise pass for broken
    // JSON, or, when cut, have its failure excused.
    if (reader.too_deep) {
        why = "nested deeper than " + std::to_string(max_depth) + " levels";
        return false;
    }
    if (!reader.object) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos && line[first] == '[')
            why = "a JSON array";
        else
            why = parsed ? "not a JSON object" : "not JSON";
        return false;
    }
    // A cut line normally fails to parse at its end; the tests below decide whether enough was
    // read.
    if (!parsed && !cut) {
        why = "not JSON";
        return false;
    }
    if (reader.bad_prev) {
        why = "its \"prev\" is not 64 lower-case hex digits";
        return false;
    }
    if (!reader.have_run || !reader.have_seq || !reader.have_type) {
        why = "no \"run\", \"seq\" or \"type\": not a record of an --envelope log";
        return false;
    }
    if (!reader.have_prev) {
        why = "no \"prev\": a record without the chain";
        return false;
    }
    return true;
}

}  // namespace report
