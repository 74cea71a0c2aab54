// Points in time as a text gives them, and the free-form date parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ember {

// A point in time that carries the zone it was read in.
struct TimePoint {
    int64_t unixSeconds = 0;
    int32_t nanos = 0;
    int32_t offsetSeconds = 0;  // east of UTC
    std::string zoneName;       // "UTC" for UTC, empty for a plain fixed offset
};

// From `from` to `to`, both included.
struct TimeRange {
    TimePoint from, to;
};

// Recognises the layout by itself; texts without a zone are UTC. Returns the
// parse error in `error` on failure.
std::optional<TimePoint> parseDateText(std::string_view text, std::string& error);

// "2006-01-02 15:04:05 -0700": the default dates' form, in the local zone.
std::string localDateText(int64_t unixSeconds);

// `a` is a later instant than `b`.
bool isAfter(const TimePoint& a, const TimePoint& b);

}  // namespace ember
