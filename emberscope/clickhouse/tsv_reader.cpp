#include "clickhouse/tsv_reader.h"

#include <charconv>
#include <cstring>

#include "base/text_values.h"

namespace ember {

namespace {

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
    return line.substr(0, 6) == "Code: " && line.find("DB::Exception") != std::string_view::npos;
}

std::string shown(std::string_view text) {
    constexpr size_t limit = 300;
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

}  // namespace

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

std::optional<std::string> fetchRowAsMap(std::string_view line, const std::vector<ColumnKind>& kinds, Row& row,
                                         std::vector<std::string_view>& fields) {
    splitFields(line, fields);
    // With one text column an exception appended to the result would read as
    // a value (the server's error taken for its version); no real value of
    // such a column has that form.
    if (kinds.size() == 1 && looksLikeServerException(line))
        return "clickhouse: the server failed during the result: " + shown(line);
    if (fields.size() != kinds.size()) {
        if (looksLikeServerException(line)) return "clickhouse: the server failed during the result: " + shown(line);
        return "clickhouse: result row with " + std::to_string(fields.size()) + " columns instead of " +
               std::to_string(kinds.size()) + ": " + shown(line);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (kinds[i] == ColumnKind::Text) {
            unescapeField(fields[i], std::get<std::string>(row.values[i]));
            continue;
        }
        std::string_view f = fields[i];
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
        if (f.empty() || ec != std::errc() || end != f.data() + f.size()) {
            if (looksLikeServerException(line))
                return "clickhouse: the server failed during the result: " + shown(line);
            return "clickhouse: cannot read '" + shown(f) + "' as UInt64 in column " + row.names[i];
        }
        std::get<uint64_t>(row.values[i]) = value;
    }
    return std::nullopt;
}

bool TsvStream::line(std::string_view text) {
    switch (stage_) {
        case Stage::Names: {
            if (looksLikeServerException(text)) {
                error_ = "clickhouse: the server failed during the result: " + shown(text);
                return false;
            }
            splitFields(text, fields_);
            row_.names.resize(fields_.size());
            for (size_t i = 0; i < fields_.size(); ++i) unescapeField(fields_[i], row_.names[i]);
            stage_ = Stage::Types;
            return true;
        }
        case Stage::Types: {
            splitFields(text, fields_);
            if (fields_.size() != row_.names.size()) {
                error_ = looksLikeServerException(text)
                             ? "clickhouse: the server failed during the result: " + shown(text)
                             : "clickhouse: result with " + std::to_string(row_.names.size()) + " column names but " +
                                   std::to_string(fields_.size()) + " types";
                return false;
            }
            kinds_.clear();
            row_.values.clear();
            std::string type;
            for (auto f : fields_) {
                unescapeField(f, type);
                kinds_.push_back(columnKindOf(type));
                if (kinds_.back() == ColumnKind::UInt64)
                    row_.values.emplace_back(uint64_t{0});
                else
                    row_.values.emplace_back(std::string());
            }
            stage_ = Stage::Rows;
            return true;
        }
        case Stage::Rows: {
            if (auto err = fetchRowAsMap(text, kinds_, row_, fields_)) {
                error_ = std::move(*err);
                return false;
            }
            ++rows_;
            if (auto err = onRow_(row_)) {
                error_ = std::move(*err);
                return false;
            }
            return true;
        }
    }
    return false;
}

bool TsvStream::consume(const char* data, size_t size) {
    if (!error_.empty()) return false;
    const char* p = data;
    const char* end = data + size;
    if (!carry_.empty()) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
        if (!nl) {
            carry_.append(p, size);
            return true;
        }
        carry_.append(p, static_cast<size_t>(nl - p));
        p = nl + 1;
        if (!line(carry_)) return false;
        carry_.clear();
    }
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) {
            carry_.assign(p, static_cast<size_t>(end - p));
            break;
        }
        if (!line(std::string_view(p, static_cast<size_t>(nl - p)))) return false;
        p = nl + 1;
    }
    return true;
}

bool TsvStream::finish() {
    if (!error_.empty()) return false;
    if (!carry_.empty()) {
        error_ = looksLikeServerException(carry_)
                     ? "clickhouse: the server failed during the result: " + shown(carry_)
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
