// A small JSON reader for tests that compare answers written by different
// writers: the same value may be spelled 60, 60.0 or 6e1, and a string may
// escape a solidus or not. Values are compared through `canonical()`, one
// spelling per decoded value. Throws std::runtime_error on text that is not
// one JSON value. With it, the string writer the tests build requests and
// rows with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace funnels_test {

// Parses JSON text into a tree that owns its data, and prints that tree back in one normal form
// for comparison. The parser walks the text once from left to right with a single position, and
// recurses for nested values. A node's kind tells which of its other fields holds the value. Two
// answers match when the canonical text of their trees is equal. json_string goes the other way:
// it turns raw bytes into JSON text that parses back to the same bytes.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // The reference points into this tree, so it must not outlive it.
    const Json& at(const std::string& key) const {
        auto it = members.find(key);
        if (kind != Object || it == members.end()) throw std::runtime_error("no member " + key);
        return it->second;
    }

    // One spelling per value: numbers in 17 significant digits, strings
    // with every byte outside printable ASCII escaped.
    std::string canonical() const {
        switch (kind) {
            case Null: return "null";
            case Bool: return boolean ? "true" : "false";
            case Number: {
                char buf[40];
                // Seventeen digits tell any two different doubles apart: 0.1 prints as
                // 0.10000000000000001, and both 60.0 and 6e1 print as 60.
                std::snprintf(buf, sizeof buf, "%.17g", number);
                return buf;
            }
            case String: {
                std::string out = "\"";
                // Unsigned, so that a byte such as 0xc3 formats as c3 and does not turn negative
                // first.
                for (unsigned char c : text) {
                    // The backslash is escaped too, as \x5c, so a literal backslash in the text
                    // cannot look like the start of an escape.
                    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\x%02x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
                }
                return out + "\"";
            }
            case Array: {
                std::string out = "[";
                for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].canonical();
                return out + "]";
            }
            case Object: {
                std::string out = "{";
                bool first = true;
                // The map iterates in key order, so the order of members in the source text makes
                // no difference, while array order does.
                for (const auto& [k, v] : members) {
                    out += (first ? "\"" : ",\"") + k + "\":" + v.canonical();
                    first = false;
                }
                return out + "}";
            }
        }
        return {};
    }
};

namespace detail {

class JsonParser {
  public:
    // Keeps only a view: the text must stay alive until parsing ends.
    explicit JsonParser(std::string_view s) : s_(s) {}

    Json document() {
        Json v = value();
        // Blanks may follow the value, but in "1 2" the second number is an error.
        space();
        if (i_ != s_.size()) fail("text after the value");
        return v;
    }

  private:
    // Being noreturn lets callers end a branch with fail() and return nothing after it.
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at byte " + std::to_string(i_) + " of " +
                                 std::string(s_.substr(0, 200)));
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Skips blanks first, and stays past them even when the character does not match.
    bool take(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail("unexpected character");
    }
    // Skips no blanks and does not look at what follows the word: in "nullx" the caller trips over
    // the x afterwards.
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    Json value() {
        space();
        if (i_ >= s_.size()) fail("value expected");
        Json v;
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.kind = Json::Object;
            // The empty object is handled before the loop, because the loop demands a key after
            // every comma; a trailing comma is therefore an error.
            if (take('}')) return v;
            do {
                // string() expects to stand on the quotation mark, so blanks before a key are
                // skipped here.
                space();
                std::string key = string();
                expect(':');
                // A repeated key keeps its last value.
                v.members[key] = value();
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++i_;
            v.kind = Json::Array;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            expect(']');
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = string();
        } else if (word("null")) {
        } else if (word("true") || word("false")) {
            v.kind = Json::Bool;
            // Both words end in e, so the byte before it decides: u in true, s in false.
            v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
        } else {
            v.kind = Json::Number;
            // strtod needs a terminated string, which a view is not. Copying 64 bytes, not the
            // whole remainder, keeps long documents cheap; a number has to fit in them.
            const std::string rest(s_.substr(i_, 64));
            char* end = nullptr;
            v.number = std::strtod(rest.c_str(), &end);
            // Any character that starts no other kind of value ends up here, so this also rejects
            // stray text.
            if (end == rest.c_str()) fail("value expected");
            i_ += static_cast<size_t>(end - rest.c_str());
        }
        return v;
    }

    unsigned hex4() {
        if (i_ + 4 > s_.size()) fail("short \\u escape");
        const unsigned v = static_cast<unsigned>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
        i_ += 4;
        return v;
    }

    std::string string() {
        if (i_ >= s_.size() || s_[i_] != '"') fail("string expected");
        ++i_;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            const char c = s_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated escape");
            const char e = s_[i_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xd800 && cp < 0xdc00 && word("\\u"))
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4() - 0xdc00);
                    // Encodes the code point as UTF-8 in one to four bytes: 0xe9 becomes c3 a9,
                    // 0x20ac becomes e2 82 ac.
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
                    break;
                }
                default: fail("bad escape");
            }
        }
    }

    std::string_view s_;
    // Next unread byte; never beyond the size of s_, which the substr calls rely on.
    size_t i_ = 0;
};

}  // namespace detail

inline Json parse_json(std::string_view text) { return detail::JsonParser(text).document(); }

// `s` as a JSON string: quotation marks, backslashes and control characters
// escaped, every other byte as it is.
inline std::string json_string(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so bytes of 0x80 and up do not count as control characters and UTF-8 passes
    // through whole.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace funnels_test
