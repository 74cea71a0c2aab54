// Results as the server writes them, for tests of what reads result rows:
// TabSeparatedWithNamesAndTypes text made from plain values, and fed through
// the real reader in pieces, as they may arrive.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "clickhouse/query.h"

namespace embertest {

// A value with the escapes the server writes inside a field.
std::string tsvEscape(const std::string& value);
// The values as one line of fields, escaped, with its line end.
std::string tsvLine(const std::vector<std::string>& values);

// Column names and types, then rows of values (numbers as decimal text).
struct ResultText {
    std::vector<std::string> names, types;
    std::vector<std::vector<std::string>> rows;

    std::string body() const;
};

// Feeds the body to the reader in pieces of `piece` bytes (0: at once), or,
// with `cutAt`, in two pieces cut there; every row goes to onRow. Returns
// the reader's error text, empty when it read a complete result.
std::string feedResult(const std::string& body, const ember::RowCallback& onRow, size_t piece = 0);
std::string feedResultCut(const std::string& body, const ember::RowCallback& onRow, size_t cutAt);

}  // namespace embertest
