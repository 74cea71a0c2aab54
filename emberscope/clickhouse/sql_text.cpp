// SQL text: how texts and points in time are written into it, templates
// filled and arguments bound (both one left-to-right pass, so that inserted
// text is never read again as template or SQL syntax), and the form in which
// argument lists appear in log entries.
#include "clickhouse/sql_text.h"

#include <cstdio>

namespace ember {

namespace {

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from a count of days since 1970-01-01.
Civil civilFrom(int64_t unixSeconds) {
    int64_t days = unixSeconds / 86400;
    int64_t secs = unixSeconds % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
    c.hour = static_cast<unsigned>(secs / 3600);
    c.minute = static_cast<unsigned>(secs / 60 % 60);
    c.second = static_cast<unsigned>(secs % 60);
    return c;
}

std::string localDateTime(const TimePoint& point) {
    Civil c = civilFrom(point.unixSeconds + point.offsetSeconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

std::string offsetText(int32_t offsetSeconds) {
    char sign = offsetSeconds < 0 ? '-' : '+';
    int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, abs / 3600, abs / 60 % 60);
    return buf;
}

}  // namespace

std::string sqlLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// A bare date-time text would be read in the server's (or the session's)
// zone, whatever zone the point was given in: the UTC wall clock with the
// zone named reads as the same instant on every server from 20.5 on.
std::string sqlLiteral(const TimePoint& point) {
    TimePoint utc = point;
    utc.offsetSeconds = 0;
    return "toDateTime('" + localDateTime(utc) + "', 'UTC')";
}

std::string formatSqlArgs(const SqlArgs& args) {
    std::string out = "[";
    bool first = true;
    for (const auto& arg : args) {
        if (!first) out.push_back(' ');
        first = false;
        if (auto* text = std::get_if<std::string>(&arg)) {
            out += *text;
            continue;
        }
        const auto& point = std::get<TimePoint>(arg);
        out += localDateTime(point);
        if (point.nanos != 0) {
            char frac[16];
            std::snprintf(frac, sizeof frac, ".%09d", point.nanos);
            std::string f = frac;
            while (f.back() == '0') f.pop_back();
            out += f;
        }
        out += ' ';
        out += offsetText(point.offsetSeconds);
        out += ' ';
        out += point.zoneName.empty() ? offsetText(point.offsetSeconds) : point.zoneName;
    }
    out.push_back(']');
    return out;
}

std::string formatSQLTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
    if (vars.empty()) return std::string(tmpl);
    std::string out;
    out.reserve(tmpl.size() + 256);
    size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] == '{') {
            auto close = tmpl.find('}', i + 1);
            if (close != std::string_view::npos) {
                auto it = vars.find(std::string(tmpl.substr(i + 1, close - i - 1)));
                if (it != vars.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(tmpl[i]);
        ++i;
    }
    return out;
}

std::optional<std::string> bindArguments(std::string_view sql, const SqlArgs& args, std::string& error) {
    if (args.empty()) {
        // Without arguments the text goes out as written; a "?" in it is the
        // server's business.
        return std::string(sql);
    }
    std::vector<size_t> placeholders;
    bool inLiteral = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (inLiteral && c == '\\') {
            ++i;
        } else if (c == '\'') {
            inLiteral = !inLiteral;
        } else if (c == '?' && !inLiteral) {
            placeholders.push_back(i);
        }
    }
    if (placeholders.size() != args.size()) {
        error = "clickhouse: wrong placeholder count";
        return std::nullopt;
    }
    std::string out;
    out.reserve(sql.size() + 64 * args.size());
    size_t from = 0;
    for (size_t k = 0; k < args.size(); ++k) {
        out.append(sql.substr(from, placeholders[k] - from));
        if (auto* text = std::get_if<std::string>(&args[k])) out += sqlLiteral(*text);
        else out += sqlLiteral(std::get<TimePoint>(args[k]));
        from = placeholders[k] + 1;
    }
    out.append(sql.substr(from));
    return out;
}

}  // namespace ember
