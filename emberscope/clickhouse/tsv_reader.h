// Streaming reader of TabSeparatedWithNamesAndTypes results: fed with the
// response body in pieces as they arrive, it hands every complete row to the
// row callback at once and keeps nothing but the unfinished last line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/query.h"

namespace ember {

enum class ColumnKind : uint8_t { Text, UInt64 };

// String, Enum8 and Enum16 columns give text (an enum's value name), UInt64
// an unsigned integer; every other type is left as its text form.
ColumnKind columnKindOf(std::string_view type);

// Undoes the escapes of one field; "\N" (NULL) gives the empty text.
void unescapeField(std::string_view field, std::string& out);

// Reads one row line (without its line end) into `row`, whose names and
// value slots are already laid out for the result. Returns the error text
// when the line does not fit the layout.
std::optional<std::string> fetchRowAsMap(std::string_view line, const std::vector<ColumnKind>& kinds, Row& row,
                                         std::vector<std::string_view>& fieldScratch);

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
    bool line(std::string_view text);

    const RowCallback& onRow_;
    Stage stage_ = Stage::Names;
    std::string carry_;
    std::string error_;
    Row row_;
    std::vector<ColumnKind> kinds_;
    std::vector<std::string_view> fields_;
    uint64_t rows_ = 0;
};

}  // namespace ember
