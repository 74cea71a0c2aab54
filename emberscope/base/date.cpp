// The free-form date parser: the layout is recognised from the text itself.
#include "base/date.h"

#include <cctype>
#include <ctime>

#include "base/text_values.h"

namespace ember {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day falls at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down: January of year
    // 0 becomes year -1, which lands in era -1 with `yoe` 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from month lengths that repeat every 153 days per five months.
    // May 20 gives (153 * 2 + 2) / 5 = 61 days for March and April, plus 19, so 80.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, since it indexes the table; parseDateText checks the month before it calls
// this.
unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// A cursor over text it does not own, which must outlive it. Reads move forward only on a match,
// and pos() with reset() lets a caller back out of a longer attempt.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return pos_ >= s_.size(); }
    char peek() const { return done() ? '\0' : s_[pos_]; }
    bool isDigit() const { return !done() && std::isdigit(static_cast<unsigned char>(s_[pos_])); }
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Between `min` and `max` digits; -1 when there are fewer than `min`.
    int64_t number(size_t min, size_t max, size_t* count = nullptr) {
        size_t start = pos_;
        int64_t v = 0;
        while (pos_ - start < max && isDigit()) v = v * 10 + (s_[pos_++] - '0');
        // The count is stored even when the number turns out too short and the position goes back.
        if (count) *count = pos_ - start;
        if (pos_ - start < min) {
            pos_ = start;
            return -1;
        }
        return v;
    }
    size_t skipSpaces() {
        size_t start = pos_;
        while (!done() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
        return pos_ - start;
    }
    std::string_view word() {
        size_t start = pos_;
        while (!done() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    std::string_view rest() const { return s_.substr(pos_); }
    size_t pos() const { return pos_; }
    void reset(size_t p) { pos_ = p; }

  private:
    std::string_view s_;
    size_t pos_ = 0;
};

std::string quoteFor(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A zone: Z, UTC, GMT, or an offset +HH, +HHMM, +HH:MM optionally followed
// by a zone abbreviation. Returns false when the text at the position is not
// a zone.
bool parseZone(Scanner& sc, TimePoint& tp, std::string& error) {
    if (sc.peek() == 'Z' || sc.peek() == 'z') {
        // A letter after the Z means a longer word, so the position is restored and the word is
        // judged as a whole below: "Zulu" is reported as an unknown zone.
        size_t at = sc.pos();
        sc.accept(sc.peek());
        if (sc.done() || !std::isalpha(static_cast<unsigned char>(sc.peek()))) {
            tp.offsetSeconds = 0;
            tp.zoneName = "UTC";
            return true;
        }
        sc.reset(at);
    }
    if (sc.peek() == '+' || sc.peek() == '-') {
        int sign = sc.peek() == '-' ? -1 : 1;
        sc.accept(sc.peek());
        size_t digits = 0;
        int64_t hh = sc.number(2, 2, &digits);
        if (hh < 0) {
            error = "zone offset needs two-digit hours";
            return false;
        }
        int64_t mm = 0;
        if (sc.accept(':')) {
            mm = sc.number(2, 2);
            if (mm < 0) {
                error = "zone offset needs two-digit minutes after \":\"";
                return false;
            }
        } else if (sc.isDigit()) {
            // Minutes without a colon must be a full pair: "+0530" passes, "+053" fails.
            mm = sc.number(2, 2);
            if (mm < 0) {
                error = "zone offset needs four digits";
                return false;
            }
        }
        if (hh > 23 || mm > 59) {
            error = "zone offset out of range";
            return false;
        }
        // The sign covers hours and minutes together: "-0330" is -(3 * 3600 + 30 * 60) = -12600.
        tp.offsetSeconds = sign * static_cast<int32_t>(hh * 3600 + mm * 60);
        // The caller has preset "UTC", which would be wrong for a numeric offset.
        tp.zoneName.clear();
        // An abbreviation after the offset names the zone ("+0300 MSK").
        size_t at = sc.pos();
        if (sc.skipSpaces()) {
            std::string_view name = sc.word();
            // The word counts as a name only if it ends the text. Otherwise the position returns
            // to just after the offset, and the caller reports what is left as unexpected.
            if (!name.empty() && sc.done()) tp.zoneName = std::string(name);
            else sc.reset(at);
        }
        return true;
    }
    std::string_view name = sc.word();
    if (name == "UTC" || name == "GMT") {
        tp.offsetSeconds = 0;
        tp.zoneName = "UTC";
        return true;
    }
    error = name.empty() ? "unexpected text " + quoteFor(sc.rest()) : "unknown zone \"" + std::string(name) + "\"";
    return false;
}

}  // namespace

// Reads date, optional time and optional zone in that order, and refuses any leftover text. Error
// messages quote the input as given, before trimming.
std::optional<TimePoint> parseDateText(std::string_view input, std::string& error) {
    const std::string_view text = trim(input);
    auto fail = [&](const std::string& why) -> std::optional<TimePoint> {
        error = "cannot parse \"" + std::string(input) + "\" as a date: " + why;
        return std::nullopt;
    };
    Scanner sc(text);
    int64_t year = sc.number(4, 4);
    // The first separator is remembered and required again, so "2020-05/20" is refused. A fifth
    // year digit would land here and fail as well.
    char sep = sc.peek();
    if (year < 0 || (sep != '-' && sep != '/')) return fail("expected a date like 2020-05-20");
    sc.accept(sep);
    int64_t month = sc.number(1, 2);
    if (month < 0 || !sc.accept(sep)) return fail("expected a date like 2020-05-20");
    int64_t day = sc.number(1, 2);
    if (day < 0) return fail("expected a date like 2020-05-20");
    if (month < 1 || month > 12) return fail("month out of range");
    if (day < 1 || day > daysInMonth(year, static_cast<unsigned>(month))) return fail("day out of range");

    TimePoint tp;
    tp.zoneName = "UTC";
    int64_t hour = 0, minute = 0, second = 0;
    // What follows the date may be a zone instead of a time, as in "2020-05-20 UTC". Without a
    // digit after the separator, the position goes back and the zone code below sees the text.
    size_t beforeTime = sc.pos();
    bool timeSep = sc.accept('T') || sc.accept('t') || sc.skipSpaces() > 0;
    if (timeSep && sc.isDigit()) {
        hour = sc.number(1, 2);
        if (!sc.accept(':')) return fail("expected a time like 13:40:00");
        minute = sc.number(2, 2);
        if (minute < 0) return fail("expected a time like 13:40:00");
        if (sc.accept(':')) {
            second = sc.number(2, 2);
            if (second < 0) return fail("expected a time like 13:40:00");
            if (sc.peek() == '.' || sc.peek() == ',') {
                sc.accept(sc.peek());
                size_t digits = 0;
                int64_t nanos = 0;
                while (sc.isDigit()) {
                    int64_t digit = sc.number(1, 1);
                    // Digits past the ninth are read but dropped, so the fraction is truncated,
                    // not rounded.
                    if (digits < 9) nanos = nanos * 10 + digit;
                    ++digits;
                }
                if (digits == 0) return fail("expected digits after the decimal point of the seconds");
                // Scales short fractions up to nanoseconds: ".25" is 25 after two digits and
                // 250000000 after seven more steps.
                for (size_t k = digits; k < 9; ++k) nanos *= 10;
                tp.nanos = static_cast<int32_t>(nanos);
            }
        }
        // The fields are checked once all are read; a leap second written as 60 is refused.
        if (hour > 23) return fail("hour out of range");
        if (minute > 59) return fail("minute out of range");
        if (second > 59) return fail("second out of range");
    } else {
        sc.reset(beforeTime);
    }

    sc.skipSpaces();
    if (!sc.done()) {
        std::string why;
        if (!parseZone(sc, tp, why)) return fail(why);
        if (!sc.done()) return fail("unexpected text " + quoteFor(sc.rest()));
    }

    // Seconds as if the clock time were UTC. Taking off the offset then gives the real instant:
    // 03:00 at +0300 is 10800 - 10800, midnight UTC of the same day.
    int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
    tp.unixSeconds = local - tp.offsetSeconds;
    return tp;
}

// The numeric offset at the end lets parseDateText read a text with a four-digit year back to the
// same second.
std::string localDateText(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

// Compares instants only, so the same moment written in two zones is not later either way;
// nanoseconds decide within one second.
bool isAfter(const TimePoint& a, const TimePoint& b) {
    return a.unixSeconds > b.unixSeconds || (a.unixSeconds == b.unixSeconds && a.nanos > b.nanos);
}

}  // namespace ember
