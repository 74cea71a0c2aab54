// Byte counts as people read them, for the status line and the report page.
#pragma once

#include <cstdint>
#include <string>

namespace ember {

// A sum of 64-bit values: exact for any number of rows of a result, where a
// 64-bit sum of a hostile server's sizes wraps.
using WideCount = unsigned __int128;

// Appends `n` as "512 B", "1.5 KiB", "3.2 MiB" ... (powers of 1024, one
// decimal past bytes, up to YiB).
void appendByteSize(std::string& out, WideCount n);

// `n` in decimal digits.
std::string decimalText(WideCount n);

}  // namespace ember
