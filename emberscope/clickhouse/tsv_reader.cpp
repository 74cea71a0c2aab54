#include "clickhouse/tsv_reader.h"

#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text_values.h"

namespace ember {

namespace {

// Gives one field more than there are tabs: "a\t\tb" yields "a", "" and "b", and an empty line
// yields one empty field. The views point into `line` and last only as long as its buffer.
void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    for (;;) {
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
        if (!tab) {
            fields.emplace_back(p, static_cast<size_t>(end - p));
            return;
        }
        fields.emplace_back(p, static_cast<size_t>(tab - p));
        p = tab + 1;
    }
}

// The server writes its exception into a result it has already started.
bool looksLikeServerException(std::string_view line) {
    // Both marks are required, so a value that merely starts with "Code: " is not mistaken for an
    // exception; substr simply comes out shorter on a short line.
    return line.substr(0, 6) == "Code: " && line.find("DB::Exception") != std::string_view::npos;
}

std::string shown(std::string_view text) {
    constexpr size_t limit = 300;
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

}  // namespace

// The match is exact, so "Nullable(UInt64)" is read as text. The kind chosen here also fixes which
// alternative the column's value slot holds, and fetchRowAsMap's std::get depends on the two
// agreeing.
ColumnKind columnKindOf(std::string_view type) {
    if (type == "UInt64") return ColumnKind::UInt64;
    return ColumnKind::Text;
}

void unescapeField(std::string_view field, std::string& out) {
    const char* backslash = static_cast<const char*>(std::memchr(field.data(), '\\', field.size()));
    if (!backslash) {
        // clear and append: assign would first check the text against
        // overlapping itself, a cost paid per field
        out.clear();
        out.append(field.data(), field.size());
        return;
    }
    if (field == "\\N") {
        out.clear();
        return;
    }
    out.assign(field.data(), static_cast<size_t>(backslash - field.data()));
    const char* p = backslash;
    const char* end = field.data() + field.size();
    while (p < end) {
        // p is at a backslash: undo one escape, then copy up to the next one.
        if (p + 1 == end) {
            out.push_back('\\');
            break;
        }
        char e = p[1];
        p += 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '0': out.push_back('\0'); break;
            case 'a': out.push_back('\a'); break;
            case 'v': out.push_back('\v'); break;
            case 'e': out.push_back('\x1b'); break;
            case 'x':
                if (end - p >= 2 && hexDigitValue(p[0]) >= 0 && hexDigitValue(p[1]) >= 0) {
                    out.push_back(static_cast<char>(hexDigitValue(p[0]) * 16 + hexDigitValue(p[1])));
                    p += 2;
                } else {
                    out.push_back('x');
                }
                break;
            default: out.push_back(e); break;  // \\ \' \" \/ and the like
        }
        const char* next = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
        if (!next) next = end;
        out.append(p, static_cast<size_t>(next - p));
        p = next;
    }
}

namespace {

// Where the fields of 64 bytes from p end (a tab or a line end) or hold an
// escape (a backslash), one bit a byte.
inline uint64_t fieldBits(const char* p) {
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t'), lineEnd = _mm_set1_epi8('\n'), backslash = _mm_set1_epi8('\\');
    const auto bits16 = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lineEnd)),
                                         _mm_cmpeq_epi8(v, backslash));
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)));
    };
    return bits16(p) | bits16(p + 16) << 16 | bits16(p + 32) << 32 | bits16(p + 48) << 48;
#else
    uint64_t bits = 0;
    for (int i = 0; i < 64; ++i)
        if (p[i] == '\t' || p[i] == '\n' || p[i] == '\\') bits |= uint64_t{1} << i;
    return bits;
#endif
}

// The same for the last bytes of a piece, read as if zeros followed.
uint64_t fieldBitsOfTail(const char* p, size_t left) {
    char block[64] = {};
    std::memcpy(block, p, left);
    return fieldBits(block);
}

uint64_t nextSerial() {
    static uint64_t last = 0;
    return ++last;
}

std::string serverFailed(std::string_view line) {
    return "clickhouse: the server failed during the result: " + shown(line);
}

}  // namespace

bool TsvStream::fail(std::string error) {
    error_ = std::move(error);
    return false;
}

bool TsvStream::headerLine(std::string_view text) {
    std::vector<std::string_view> fields;
    splitFields(text, fields);
    if (stage_ == Stage::Names) {
        if (looksLikeServerException(text)) return fail(serverFailed(text));
        columns_.names.resize(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) unescapeField(fields[i], columns_.names[i]);
        stage_ = Stage::Types;
        return true;
    }
    const size_t width = columns_.names.size();
    if (fields.size() != width) {
        return fail(looksLikeServerException(text)
                        ? serverFailed(text)
                        : "clickhouse: result with " + std::to_string(width) + " column names but " +
                              std::to_string(fields.size()) + " types");
    }
    columns_.kinds.clear();
    std::string type;
    for (auto f : fields) {
        unescapeField(f, type);
        columns_.kinds.push_back(columnKindOf(type));
    }
    columns_.serial = nextSerial();
    fields_.assign(width, RowField{});
    escaped_.assign(width, 0);
    unescaped_.assign(width, std::string());
    stage_ = Stage::Rows;
    return true;
}

// One pass over the bytes finds the tabs, line ends and backslashes of 64 at
// a time; a row's fields are then the spans between its tabs, and only those
// with a backslash need their escapes undone. It is exact: tabs and line
// ends split wherever they stand (the server escapes both inside a value),
// so the fields are those of a line cut at every tab, and a field without a
// backslash is its own text.
const char* TsvStream::rows(const char* p, const char* end) {
    const size_t width = fields_.size();
    const char* lineStart = p;
    const char* fieldStart = p;
    size_t field = 0;
    bool escaped = false;
    for (const char* block = p; block < end; block += 64) {
        const size_t left = static_cast<size_t>(end - block);
        uint64_t bits = left >= 64 ? fieldBits(block) : fieldBitsOfTail(block, left);
        while (bits != 0) {
            const char* at = block + std::countr_zero(bits);
            bits &= bits - 1;
            if (*at == '\\') {
                escaped = true;
                continue;
            }
            if (field < width) {
                fields_[field].text = std::string_view(fieldStart, static_cast<size_t>(at - fieldStart));
                escaped_[field] = escaped;
            }
            ++field;
            fieldStart = at + 1;
            escaped = false;
            if (*at == '\n') {
                if (!row(std::string_view(lineStart, static_cast<size_t>(at - lineStart)), field)) return nullptr;
                lineStart = fieldStart;
                field = 0;
            }
        }
    }
    return lineStart;
}

bool TsvStream::row(std::string_view line, size_t count) {
    const size_t width = fields_.size();
    // With one text column an exception appended to the result would read as
    // a value (the server's error taken for its version); no real value of
    // such a column has that form.
    if (width == 1 && looksLikeServerException(line)) return fail(serverFailed(line));
    if (count != width) {
        if (looksLikeServerException(line)) return fail(serverFailed(line));
        return fail("clickhouse: result row with " + std::to_string(count) + " columns instead of " +
                    std::to_string(width) + ": " + shown(line));
    }
    for (size_t i = 0; i < width; ++i) {
        RowField& field = fields_[i];
        if (columns_.kinds[i] == ColumnKind::Text) {
            if (escaped_[i]) {
                unescapeField(field.text, unescaped_[i]);
                field.text = unescaped_[i];
            }
            continue;
        }
        const std::string_view f = field.text;
        auto [stop, ec] = std::from_chars(f.data(), f.data() + f.size(), field.number);
        if (f.empty() || ec != std::errc() || stop != f.data() + f.size()) {
            if (looksLikeServerException(line)) return fail(serverFailed(line));
            return fail("clickhouse: cannot read '" + shown(f) + "' as UInt64 in column " + columns_.names[i]);
        }
    }
    ++rows_;
    if (auto err = onRow_(Row(columns_, fields_.data()))) return fail(std::move(*err));
    return true;
}

const char* TsvStream::lines(const char* p, const char* end) {
    while (stage_ != Stage::Rows) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) return p;
        if (!headerLine(std::string_view(p, static_cast<size_t>(nl - p)))) return nullptr;
        p = nl + 1;
    }
    return rows(p, end);
}

bool TsvStream::consume(const char* data, size_t size) {
    if (!error_.empty()) return false;
    const char* p = data;
    const char* end = data + size;
    if (!carry_.empty()) {
        // The cut line is completed and read on its own, then the rest in place.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
        if (!nl) {
            carry_.append(p, size);
            return true;
        }
        carry_.append(p, static_cast<size_t>(nl + 1 - p));
        p = nl + 1;
        if (!lines(carry_.data(), carry_.data() + carry_.size())) return false;
        carry_.clear();
    }
    const char* rest = lines(p, end);
    if (!rest) return false;
    carry_.assign(rest, static_cast<size_t>(end - rest));
    return true;
}

bool TsvStream::finish() {
    if (!error_.empty()) return false;
    if (!carry_.empty()) {
        error_ = looksLikeServerException(carry_) ? serverFailed(carry_)
                                                  : "clickhouse: the result ended inside a row: " + shown(carry_);
        return false;
    }
    if (stage_ != Stage::Rows) {
        error_ = "clickhouse: the result ended before its column names and types";
        return false;
    }
    return true;
}

}  // namespace ember
