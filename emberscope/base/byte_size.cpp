/*
 * Divides a byte count by 1024 until it fits a unit, then appends number and unit to the caller's
 * string.
 */
#include "base/byte_size.h"

#include <cstdio>
#include <iterator>

namespace ember {

void appendByteSize(std::string& out, uint64_t n) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(n);
    size_t unit = 0;
    // The last unit takes whatever remains, so 2^61 bytes print as "2048.0 PiB".
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    if (unit == 0)
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    out += buf;
}

}  // namespace ember
