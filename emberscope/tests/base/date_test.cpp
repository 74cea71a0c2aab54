// The free-form date parser and the default date layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/date.h"

using namespace ember;

namespace {

constexpr int64_t may20 = 1589932800;  // 2020-05-20 00:00:00 UTC

struct DateCase {
    std::string text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
    std::string zone;
};

TEST(ParseDateText, AcceptedLayouts) {
    const std::vector<DateCase> cases = {
        // the default layout
        {"2020-05-20 13:40:00 +0300", may20 + 10 * 3600 + 40 * 60, 0, 10800, ""},
        {"2020-05-20 13:40:00 -0130", may20 + 15 * 3600 + 10 * 60, 0, -5400, ""},
        // no zone: UTC
        {"2020-05-20 10:00:00", may20 + 36000, 0, 0, "UTC"},
        {"2020-05-20T10:00:00", may20 + 36000, 0, 0, "UTC"},
        {"2020-05-20 10:00", may20 + 36000, 0, 0, "UTC"},
        {"  2020-05-20 10:00:00\n", may20 + 36000, 0, 0, "UTC"},
        // ISO-like with zones
        {"2020-05-20T10:00:00Z", may20 + 36000, 0, 0, "UTC"},
        {"2020-05-20 10:00:00 +0300", may20 + 36000 - 10800, 0, 10800, ""},
        {"2020-05-20T10:00:00+03:00", may20 + 36000 - 10800, 0, 10800, ""},
        {"2020-05-20T10:00:00.123456789+03:00", may20 + 36000 - 10800, 123456789, 10800, ""},
        {"2020-05-20T10:00:00.5Z", may20 + 36000, 500000000, 0, "UTC"},
        {"2020-05-20 10:00:00,25 -05", may20 + 36000 + 5 * 3600, 250000000, -18000, ""},
        {"2020-05-20T10:00:00.1234567891Z", may20 + 36000, 123456789, 0, "UTC"},
        {"2020-05-20 10:00:00 +0300 MSK", may20 + 36000 - 10800, 0, 10800, "MSK"},
        {"2020-05-20 10:00:00 UTC", may20 + 36000, 0, 0, "UTC"},
        {"2020-05-20 10:00:00 GMT", may20 + 36000, 0, 0, "UTC"},
        // date only, and slashes
        {"2020-05-20", may20, 0, 0, "UTC"},
        {"2020/05/20 10:00:00", may20 + 36000, 0, 0, "UTC"},
        {"2020-5-2", may20 - 18 * 86400, 0, 0, "UTC"},
        // calendar edges
        {"2020-02-29", may20 - 81 * 86400, 0, 0, "UTC"},
        {"1970-01-01 00:00:00", 0, 0, 0, "UTC"},
        {"1969-12-31 23:59:59", -1, 0, 0, "UTC"},
        {"2000-03-01 00:00:00 +0100", 951865200, 0, 3600, ""},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        std::optional<TimePoint> tp = parseDateText(c.text, error);
        ASSERT_TRUE(tp) << error;
        EXPECT_EQ(tp->unixSeconds, c.unixSeconds);
        EXPECT_EQ(tp->nanos, c.nanos);
        EXPECT_EQ(tp->offsetSeconds, c.offset);
        EXPECT_EQ(tp->zoneName, c.zone);
    }
}

TEST(ParseDateText, Rejected) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "expected a date"},
        {"yesterday", "expected a date"},
        {"20-05-20", "expected a date"},
        {"2020-05", "expected a date"},
        {"2020-05/20", "expected a date"},
        {"2019-02-29", "day out of range"},
        {"2020-04-31", "day out of range"},
        {"2020-13-01", "month out of range"},
        {"2020-00-10", "month out of range"},
        {"2020-05-20 24:00:00", "hour out of range"},
        {"2020-05-20 10:60", "minute out of range"},
        {"2020-05-20 10:00:61", "second out of range"},
        {"2020-05-20 10", "expected a time"},
        {"2020-05-20 10:00:00.", "decimal point"},
        {"2020-05-20 10:00:00 +3", "two-digit hours"},
        {"2020-05-20 10:00:00 +03:0", "two-digit minutes"},
        {"2020-05-20 10:00:00 +2400", "offset out of range"},
        {"2020-05-20 10:00:00 +03:00x", "unexpected text"},
        {"2020-05-20 10:00:00 PST", "unknown zone"},
        {"2020-05-20 10:00:00 +0300 MSK extra", "unexpected text"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseDateText(text, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_NE(error.find("\"" + text + "\""), std::string::npos) << error;
    }
}

// The default dates are written in the local zone and read back unchanged.
TEST(DefaultDates, LocalLayoutRoundTrips) {
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    bool hadTz = getenv("TZ") != nullptr;
    const std::vector<std::tuple<const char*, std::string, int32_t>> zones = {
        {"Asia/Kolkata", "2020-05-20 16:10:00 +0530", 19800},
        {"America/St_Johns", "2020-05-20 08:10:00 -0230", -9000},
        {"UTC", "2020-05-20 10:40:00 +0000", 0},
    };
    for (const auto& [zone, text, offset] : zones) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(localDateText(may20 + 10 * 3600 + 40 * 60), text);
        std::string error;
        std::optional<TimePoint> tp = parseDateText(text, error);
        ASSERT_TRUE(tp) << error;
        EXPECT_EQ(tp->unixSeconds, may20 + 10 * 3600 + 40 * 60);
        EXPECT_EQ(tp->offsetSeconds, offset);
    }
    if (hadTz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();

    std::string error;
    const int64_t clock = static_cast<int64_t>(time(nullptr));
    std::optional<TimePoint> now = parseDateText(localDateText(clock), error);
    std::optional<TimePoint> before = parseDateText(localDateText(clock - 300), error);
    ASSERT_TRUE(now && before) << error;
    EXPECT_EQ(now->unixSeconds, clock);
    EXPECT_EQ(now->unixSeconds - before->unixSeconds, 300);
}

}  // namespace
