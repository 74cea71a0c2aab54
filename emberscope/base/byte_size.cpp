/*
 * Turns 128-bit counts into text, either rounded to a binary unit or exact to the last digit.
 */
#include "base/byte_size.h"

#include <cstdio>
#include <iterator>

namespace ember {

void appendByteSize(std::string& out, WideCount n) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    double value = static_cast<double>(n);
    size_t unit = 0;
    // 1536 is divided once and prints as "1.5 KiB"; the bound on `unit` keeps larger values in
    // YiB.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    if (unit == 0) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    else std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    out += buf;
}

std::string decimalText(WideCount n) {
    // The largest value has 39 digits, and filling from the end needs no reversal.
    char digits[40];
    char* at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    return std::string(at, digits + sizeof digits);
}

}  // namespace ember
