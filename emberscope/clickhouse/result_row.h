// Result rows as the reader hands them on: views of the received bytes,
// valid only while the row callback runs, read by column place. A reader of
// a long result names the columns it takes once (ColumnMap) and finds them
// per result, not per row; by-name lookups are left to results of a few rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

enum class ColumnKind : uint8_t { Text, UInt64 };

// The columns of one result as its header names and types them; the same
// object for every row of that result.
struct ResultColumns {
    std::vector<std::string> names;
    std::vector<ColumnKind> kinds;
    uint64_t serial = 0;  // tells one result from the next

    static constexpr size_t npos = static_cast<size_t>(-1);
    // The place of the last column of that name, npos when there is none.
    size_t findLast(std::string_view name) const;
};

// One field of a row: its text (escapes undone) and, for a UInt64 column,
// its value.
struct RowField {
    std::string_view text;
    uint64_t number = 0;
};

class Row {
  public:
    Row(const ResultColumns& columns, const RowField* fields) : columns_(&columns), fields_(fields) {}

    const ResultColumns& columns() const { return *columns_; }
    std::string_view textAt(size_t at) const { return fields_[at].text; }
    uint64_t u64At(size_t at) const { return fields_[at].number; }

    // The value of the last column of that name; the process ends through a
    // fatal "fetch error" entry when it is missing or of another type.
    std::string_view text(std::string_view name) const;
    uint64_t u64(std::string_view name) const;

  private:
    const ResultColumns* columns_;
    const RowField* fields_;
};

struct WantedColumn {
    std::string_view name;
    ColumnKind kind;
};

// The place of the last column of that name in the result; when it is
// missing or of another kind the process ends as Row::text and Row::u64 end
// it.
size_t placeOfColumn(const ResultColumns& columns, const WantedColumn& wanted);

// The columns a reader of long results takes, as an enum `Column` whose
// values index `wanted`, mapped to the places of each result's own columns
// at its first row.
template <class Column, size_t N>
class ColumnMap {
  public:
    explicit constexpr ColumnMap(const std::array<WantedColumn, N>& wanted) : wanted_(wanted) {}

    // Maps the row's result, unless it is the one mapped last.
    void follow(const Row& row) {
        if (row.columns().serial == serial_) return;
        for (size_t i = 0; i < N; ++i) at_[i] = placeOfColumn(row.columns(), wanted_[i]);
        serial_ = row.columns().serial;
    }
    std::string_view text(const Row& row, Column column) const { return row.textAt(at_[static_cast<size_t>(column)]); }
    uint64_t u64(const Row& row, Column column) const { return row.u64At(at_[static_cast<size_t>(column)]); }

  private:
    std::array<WantedColumn, N> wanted_;
    std::array<size_t, N> at_{};
    uint64_t serial_ = 0;  // none: results start at 1
};

}  // namespace ember
