// Points in time as the options give them, and the free-form date parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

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

// Reads the text option `name` and parses it; a failure is fatal
// ("invalid %s parameter = %s").
TimePoint parseDate(const Settings& settings, std::string_view name);

// A range whose start is after its end selects nothing: fatal, with both
// option texts, before anything is sent.
void requireStartNotAfterEnd(const Settings& settings, std::string_view fromName, std::string_view toName,
                             const TimePoint& from, const TimePoint& to);

}  // namespace ember
