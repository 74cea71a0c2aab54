// Connection strings: scheme://[user[:password]@]host[:port][/database][?params]
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "base/percent_text.h"
#include "base/text_values.h"
#include "clickhouse/dsn.h"

namespace ember {

namespace {

// A zone is usable when it is UTC, the local zone, or a compiled zone file.
bool knownZone(const std::string& name) {
    if (name == "UTC" || name == "Local") return true;
    // The name is appended to the zone directory, so an absolute name or one holding ".." is
    // refused to keep the path inside it; an empty name would name the directory itself.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
    // A ZONEINFO that is set but empty counts as not set.
    const char* dir = std::getenv("ZONEINFO");
    std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // Compiled zone files begin with these four bytes. A missing file or one shorter than four
    // bytes fails the read, and so the zone is unknown.
    return in.read(magic, 4) && std::string_view(magic, 4) == "TZif";
}

// Both views point into the text being parsed and hold only as long as it does.
struct Authority {
    std::string_view userinfo;
    bool hasUserinfo = false;
    std::string_view hostport;
};

Authority splitAuthority(std::string_view authority) {
    Authority a;
    // The last "@" divides, so an unescaped "@" in a password still works: "u:p@q@h" gives the
    // user part "u:p@q" and the host "h".
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        a.hostport = authority;
    } else {
        a.hasUserinfo = true;
        a.userinfo = authority.substr(0, at);
        a.hostport = authority.substr(at + 1);
    }
    return a;
}

// Each reader below returns the error text of an unusable part.
using PartError = std::optional<std::string>;

PartError readUserPart(std::string_view userinfo, Dsn& dsn) {
    std::string_view user = userinfo, password;
    // The first colon divides, so "u:a:b" is user "u" with password "a:b". "u:" counts as having a
    // password, an empty one. Decoding comes after the split, so an escaped colon (%3A) stays part
    // of the user name.
    if (auto colon = user.find(':'); colon != std::string_view::npos) {
        password = user.substr(colon + 1);
        user = user.substr(0, colon);
        dsn.hasPassword = true;
    }
    auto u = percentDecode(user, false);
    auto p = percentDecode(password, false);
    // The text may hold the password: never echo it.
    if (!u || !p) return "clickhouse: invalid escape in the user part of the connection string";
    dsn.user = *u;
    dsn.password = *p;
    return std::nullopt;
}

PartError readHostAndPort(std::string_view hostport, Dsn& dsn) {
    std::string_view portText;
    // A bracketed host is taken as written, without percent-decoding: "[::1]:9000" gives host
    // "::1" and port text "9000".
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return "clickhouse: missing ']' in host";
        dsn.host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "clickhouse: invalid text after the IPv6 address: " + std::string(after);
            portText = after.substr(1);
        }
    } else {
        auto colon = hostport.rfind(':');
        if (colon != std::string_view::npos) {
            // With a second colon, as in "::1", the end of the address could not be told from a
            // port.
            if (hostport.find(':') != colon) return "clickhouse: an IPv6 host must be written in square brackets";
            portText = hostport.substr(colon + 1);
            hostport = hostport.substr(0, colon);
        }
        auto h = percentDecode(hostport, false);
        if (!h) return "clickhouse: invalid escape in host " + std::string(hostport);
        dsn.host = *h;
    }
    if (dsn.host.empty()) return "clickhouse: connection string has no host";
    // Without a port, or with nothing after the colon ("host:"), the default in Dsn stands, for
    // https as well as http.
    if (!portText.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars stops at the first character that is no digit, so "80x" converts but leaves
        // `end` short of the text; without that check it would pass as 80. "-1" converts whole and
        // fails the range.
        if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
            return "clickhouse: invalid port '" + std::string(portText) + "'";
        dsn.port = port;
    }
    return std::nullopt;
}

// This list and the branches of readClientParameter must name the same parameters. A name found
// only here would be accepted and dropped; one found only there would never reach its branch and
// would go to the server as a setting.
bool isClientParameter(const std::string& n) {
    return n == "database" || n == "timeout" || n == "idle_timeout" || n == "read_timeout" || n == "write_timeout" ||
           n == "location" || n == "debug" || n == "kill_query" || n == "kill_query_timeout" || n == "tls_config" ||
           n == "enable_http_compression";
}

// One of the client's own parameters (isClientParameter), its first occurrence.
PartError readClientParameter(const std::string& n, const std::string& v, Dsn& dsn) {
    auto duration = [&](std::optional<std::chrono::milliseconds>& target) -> PartError {
        auto d = parseDuration(v);
        if (!d) return "clickhouse: invalid duration \"" + v + "\" for parameter " + n;
        target = *d;
        return std::nullopt;
    };
    auto boolean = [&](bool& target) -> PartError {
        auto b = parseBool(v);
        if (!b) return "clickhouse: invalid boolean \"" + v + "\" for parameter " + n;
        target = *b;
        return std::nullopt;
    };
    if (n == "database") {
        dsn.database = v;
    } else if (n == "timeout") {
        return duration(dsn.connectTimeout);
    } else if (n == "idle_timeout") {
        // The field is not optional, unlike the other durations, so the value passes through a
        // local, which is set whenever no error came back.
        std::optional<std::chrono::milliseconds> d;
        if (auto e = duration(d)) return e;
        dsn.idleTimeout = *d;
    } else if (n == "read_timeout") {
        return duration(dsn.readTimeout);
    } else if (n == "write_timeout") {
        // The value must still parse, so "write_timeout=abc" is refused, but no field of Dsn takes
        // it.
        std::optional<std::chrono::milliseconds> ignored;
        return duration(ignored);
    } else if (n == "location") {
        if (!knownZone(v)) return "clickhouse: unknown time zone \"" + v + "\" for parameter location";
        dsn.location = v;
    } else if (n == "debug") {
        return boolean(dsn.debug);
    } else if (n == "kill_query") {
        return boolean(dsn.killQuery);
    } else if (n == "kill_query_timeout") {
        return duration(dsn.killQueryTimeout);
    } else if (n == "tls_config") {
        dsn.tlsConfig = v;
    } else if (n == "enable_http_compression") {
        return boolean(dsn.compression);
    }
    return std::nullopt;
}

// The parameters after "?": the first occurrence of one of the client's own
// counts; every other goes to the server as a setting, in the order given.
PartError readParameters(std::string_view query, Dsn& dsn) {
    std::vector<std::string> seen;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Without another "&" the pair is all that remains, and the emptied query ends the loop. A
        // doubled or trailing "&" yields an empty pair, which is skipped.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Split before decoding, so an escaped "&" or "=" stays inside its name or value. Without
        // "=" the whole pair is the name and the value is empty.
        auto eq = pair.find('=');
        auto name = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        // Only the name is quoted, still escaped: the value may be a password.
        if (!name || !value) return "clickhouse: invalid escape in parameter " + std::string(pair.substr(0, eq));
        // The client settles both itself: the statement travels as the request body, and
        // requestUrl adds default_format to queries.
        if (*name == "query" || *name == "default_format") return "unknown option '" + *name + "'";
        if (!isClientParameter(*name)) {
            dsn.serverSettings.emplace_back(*name, *value);
            continue;
        }
        // A repeat is skipped before its value is read: "timeout=1s&timeout=x" is accepted with
        // one second.
        if (std::find(seen.begin(), seen.end(), *name) != seen.end()) continue;
        seen.push_back(*name);
        if (auto e = readClientParameter(*name, *value, dsn)) return e;
    }
    return std::nullopt;
}

}  // namespace

// Adds up number and unit pairs in nanoseconds: "1m30s" is 60e9 + 30e9, returned as 90000 ms. One
// sign may stand in front and holds for the whole sum.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Zero alone needs no unit. Any other bare number, such as "30", fails below on its empty
    // unit.
    if (s == "0") return std::chrono::milliseconds(0);
    if (s.empty()) return std::nullopt;
    double totalNanos = 0;
    while (!s.empty()) {
        size_t i = 0;
        double value = 0;
        bool digits = false;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            value = value * 10 + (s[i] - '0');
            ++i;
            digits = true;
        }
        // Digits may be missing on one side of the point but not on both: "1.s" and ".5s" pass,
        // ".s" does not.
        if (i < s.size() && s[i] == '.') {
            ++i;
            double scale = 0.1;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                value += (s[i] - '0') * scale;
                scale /= 10;
                ++i;
                digits = true;
            }
        }
        if (!digits) return std::nullopt;
        // The unit runs to the next digit or point, so "1m30s" first yields "m" and leaves "30s".
        // A sign further in lands in the unit and is refused: "1m-30s" yields "m-".
        size_t u = i;
        while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
        std::string_view unit = s.substr(i, u - i);
        double nanos;
        if (unit == "ns") nanos = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") nanos = 1e3;
        else if (unit == "ms") nanos = 1e6;
        else if (unit == "s") nanos = 1e9;
        else if (unit == "m") nanos = 60e9;
        else if (unit == "h") nanos = 3600e9;
        else return std::nullopt;
        totalNanos += value * nanos;
        // Checked after each pair, which also keeps the conversion to int64_t below within its
        // range.
        if (totalNanos > 9.2e18) return std::nullopt;  // beyond a signed 64-bit count of nanoseconds
        s.remove_prefix(u);
    }
    // Fractions of a millisecond are cut off: "1500us" gives 1 and "500us" gives 0. Zero and
    // negative results are valid here; the HTTP client sets its connect, read and kill limits only
    // from values above zero.
    auto ms = static_cast<int64_t>(totalNanos / 1e6);
    return std::chrono::milliseconds(negative ? -ms : ms);
}

// Cuts the scheme off the front, then fragment, query and path off the rest; what remains is user
// part and host. The first unusable part ends the parse with `error` set. Success leaves `error`
// untouched, so callers must test the returned optional.
std::optional<Dsn> parseDsn(std::string_view text, std::string& error) {
    auto fail = [&](std::string why) -> std::optional<Dsn> {
        error = std::move(why);
        return std::nullopt;
    };
    Dsn dsn;
    auto sep = text.find("://");
    if (sep == std::string_view::npos)
        return fail("clickhouse: connection string has no scheme: it must begin with http:// or https://");
    for (char c : text.substr(0, sep))
        dsn.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (dsn.scheme != "http" && dsn.scheme != "https")
        return fail("clickhouse: unsupported scheme '" + dsn.scheme + "', use http or https");
    std::string_view rest = text.substr(sep + 3);
    // The user part ends at the last "@" before the first "/", "?" or "#". An
    // "@" further on means a user name or password that holds one of these
    // unescaped (user:se?cret@host): read by the first delimiter, a piece of
    // the password would become the host, port, database or a parameter,
    // quoted in errors and sent to a host that is not the server. Refused,
    // naming the problem without quoting any part of the string.
    if (auto at = rest.rfind('@'); at != std::string_view::npos && rest.find_first_of("/?#") < at)
        return fail(
            "clickhouse: the connection string has an '@' after the host: write '/', '?', '#' and '@' in "
            "the user name, the password and the parameters percent-escaped (%2F, %3F, %23, %40)");
    // The order of these cuts matters. A "?" or "/" after "#" belongs to the fragment, which is
    // dropped, and a "/" after "?" belongs to a parameter: were the path cut first,
    // "h?location=Europe/Rome" would give the host part "h?location=Europe".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    Authority auth = splitAuthority(rest);
    if (auth.hasUserinfo) {
        if (auto e = readUserPart(auth.userinfo, dsn)) return fail(*e);
    }
    if (auto e = readHostAndPort(auth.hostport, dsn)) return fail(*e);
    if (!path.empty()) {
        // Only the leading slash is dropped: "/a/b" names the database "a/b", and a bare "/"
        // leaves it empty, which requestUrl then does not send.
        auto db = percentDecode(path.substr(1), false);
        if (!db) return fail("clickhouse: invalid escape in database " + std::string(path.substr(1)));
        dsn.database = *db;
    }
    // Read after the path, so a database parameter replaces the one named there: "/a?database=b"
    // gives "b".
    if (auto e = readParameters(query, dsn)) return fail(*e);
    return dsn;
}

ParsedDsn readDsn(std::string_view text) {
    ParsedDsn parsed;
    parsed.text = std::string(text);
    // openConnection copies both results, and sendStatement answers with the error when there is
    // no Dsn.
    parsed.dsn = parseDsn(text, parsed.error);
    return parsed;
}

namespace {

// The server also takes a password as the URL parameter "password"; its value
// is as secret as the one in the user part.
std::string redactPasswordParameter(std::string text) {
    // Works on the raw text, so strings that do not parse are covered too. Every occurrence loses
    // its value and keeps its name: "?password=x&a=1" becomes "?password=&a=1".
    auto query = text.find('?');
    if (query == std::string::npos) return text;
    size_t pos = query + 1;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view param(text.data() + pos, end - pos);
        if (param.starts_with("password=")) {
            size_t valueStart = pos + 9;
            text.erase(valueStart, end - valueStart);
            // The erase moved the next "&" to where the value began, so the scan goes on from
            // there. `param` looks into the old text and must not be used after the erase.
            end = valueStart;
        }
        pos = end + 1;
    }
    return text;
}

// Declared ahead for redactDsn; the unnamed namespace further down is the same one, so the
// definition there is this function's.
std::string redactUserPart(std::string_view text);

}  // namespace

std::string redactDsn(std::string_view text) { return redactPasswordParameter(redactUserPart(text)); }

namespace {

std::string redactUserPart(std::string_view text) {
    auto sep = text.find("://");
    // Without a scheme the string is refused, but may still hold a user part.
    size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    std::string_view rest = text.substr(start);
    size_t end = rest.find_first_of("/?#");
    auto at = rest.substr(0, end).rfind('@');
    // An "@" after the first "/", "?" or "#": a password holding one of them
    // unescaped (the string is refused); everything up to the last "@" may
    // then be the password.
    if (auto last = rest.rfind('@'); last != std::string_view::npos && end != std::string_view::npos && last > end)
        at = last;
    if (at == std::string_view::npos) return std::string(text);
    std::string_view userinfo = rest.substr(0, at);
    auto colon = userinfo.find(':');
    // A user name without a password has nothing to remove.
    if (colon == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start));
    out += userinfo.substr(0, colon);
    out += rest.substr(at);
    return out;
}

}  // namespace

}  // namespace ember
