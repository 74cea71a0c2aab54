/*
 * Turns a tab-separated text into a Fixture. parseFixture takes the lines in order, splits and
 * unescapes each, and lets the first field decide what it fills: version, host and cluster set one
 * value, the last line winning, while cluster_host, query and sample append to lists. A bad line
 * stops the parse with an error that carries its number. loadFixture only reads the file and hands
 * its text on.
 */
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/emulated_server.h"

namespace embertest {

namespace {

// An unknown escape yields the character itself, which is also how a doubled backslash becomes
// one. A single backslash at the very end is kept.
std::string unescapeField(const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '\\' || i + 1 == f.size()) {
            out += f[i];
            continue;
        }
        char e = f[++i];
        switch (e) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            default: out += e;
        }
    }
    return out;
}

// Splitting comes before unescaping, so a tab written as \t stays inside its field. There is at
// least one field, even for an empty line, and a trailing tab adds an empty one.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = line.find('\t', start);
        out.push_back(unescapeField(line.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// With now at 12:00:00, "now-90" gives 11:58:30 in UTC. Text without the "now-" prefix is returned
// unchecked.
std::string eventTime(const std::string& field, std::time_t now) {
    if (field.rfind("now-", 0) != 0) return field;
    long long back = 0;
    try {
        size_t used = 0;
        back = std::stoll(field.substr(4), &used);
        // stoll stops at the first character it cannot use: "now-5x" uses one of two characters
        // and is refused.
        if (used != field.size() - 4) throw std::invalid_argument("now");
    } catch (const std::exception&) {
        throw std::runtime_error("bad event time '" + field + "'");
    }
    std::time_t t = now - static_cast<std::time_t>(back);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

Fixture parseFixture(const std::string& text) {
    Fixture f;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Read once for the whole text, so offsets on different lines keep their exact distance from
    // each other.
    std::time_t now = std::time(nullptr);
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        auto fields = splitTabs(line);
        const std::string& kind = fields[0];
        auto fail = [&](const std::string& why) {
            throw std::runtime_error("fixture line " + std::to_string(lineNo) + ": " + why);
        };
        auto need = [&](size_t n) {
            // n includes the record name, so the message gives one less.
            if (fields.size() != n) fail(kind + " needs " + std::to_string(n - 1) + " fields");
        };
        if (kind == "version") {
            need(2);
            f.version = fields[1];
        } else if (kind == "host") {
            need(2);
            f.hostName = fields[1];
        } else if (kind == "cluster") {
            need(2);
            f.clusterName = fields[1];
        } else if (kind == "cluster_host") {
            need(2);
            f.clusterHosts.push_back(fields[1]);
        } else if (kind == "query") {
            need(5);
            try {
                f.queryLog.push_back({fields[1], eventTime(fields[2], now), fields[3], fields[4]});
            } catch (const std::runtime_error& e) {
                fail(e.what());
            }
        } else if (kind == "sample") {
            if (fields.size() < 6) fail("sample needs at least 5 fields");
            TraceSample s{fields[1], fields[2], fields[3], fields[4], 0, {}};
            try {
                s.eventTime = eventTime(fields[2], now);
            } catch (const std::runtime_error& e) {
                fail(e.what());
            }
            try {
                size_t used = 0;
                s.size = std::stoll(fields[5], &used);
                if (used != fields[5].size()) throw std::invalid_argument("size");
            } catch (const std::exception&) {
                fail("bad size '" + fields[5] + "'");
            }
            // The size check above makes this start valid; a sample with exactly six fields gets
            // no frames.
            s.frames.assign(fields.begin() + 6, fields.end());
            f.traceLog.push_back(std::move(s));
        } else {
            fail("unknown record '" + kind + "'");
        }
    }
    return f;
}

Fixture loadFixture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read fixture " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return parseFixture(ss.str());
}

}  // namespace embertest
