// Streaming reader of TabSeparatedWithNamesAndTypes results: fed with the
// response body in pieces as they arrive, it hands every complete row to the
// row callback at once and keeps nothing but the unfinished last line.
//
// A row's fields are views of the piece they arrived in; only a row cut by
// the end of a piece is copied (to be completed by the next), and only a
// field that holds an escape is rewritten, into storage of its column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/query.h"

namespace ember {

// String, Enum8 and Enum16 columns give text (an enum's value name), UInt64
// an unsigned integer; every other type is left as its text form.
ColumnKind columnKindOf(std::string_view type);

// Undoes the escapes of one field; "\N" (NULL) gives the empty text.
void unescapeField(std::string_view field, std::string& out);

class TsvStream {
  public:
    explicit TsvStream(const RowCallback& onRow) : onRow_(onRow) {}

    // Consumes the next piece of the body; false once the result must stop
    // (see error()).
    bool consume(const char* data, size_t size);
    // The body has ended: false when it ended before a complete result.
    bool finish();

    const std::string& error() const { return error_; }
    uint64_t rows() const { return rows_; }

  private:
    enum class Stage : uint8_t { Names, Types, Rows };
    // The complete lines of [p, end) are read; returns where the unfinished
    // last one starts (end when none), nullptr once the result must stop.
    const char* lines(const char* p, const char* end);
    const char* rows(const char* p, const char* end);
    bool headerLine(std::string_view text);
    // The row's fields are in fields_ as they arrived (the first `count` of
    // them, as far as the layout has columns), escapes not yet undone.
    bool row(std::string_view line, size_t count);
    bool fail(std::string error);

    const RowCallback& onRow_;
    Stage stage_ = Stage::Names;
    std::string carry_;
    std::string error_;
    ResultColumns columns_;
    std::vector<RowField> fields_;
    std::vector<uint8_t> escaped_;        // per column: the field holds a backslash
    std::vector<std::string> unescaped_;  // per column
    uint64_t rows_ = 0;
};

}  // namespace ember
