// Connection strings: scheme://[user[:password]@]host[:port][/database][?params]
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "clickhouse/connection.h"

namespace ember {

namespace {

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A zone is usable when it is UTC, the local zone, or a compiled zone file.
bool knownZone(const std::string& name) {
    if (name == "UTC" || name == "Local") return true;
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
    const char* dir = std::getenv("ZONEINFO");
    std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::string_view(magic, 4) == "TZif";
}

struct Authority {
    std::string_view userinfo;
    bool hasUserinfo = false;
    std::string_view hostport;
};

Authority splitAuthority(std::string_view authority) {
    Authority a;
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

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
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
        if (totalNanos > 9.2e18) return std::nullopt;  // beyond a signed 64-bit count of nanoseconds
        s.remove_prefix(u);
    }
    auto ms = static_cast<int64_t>(totalNanos / 1e6);
    return std::chrono::milliseconds(negative ? -ms : ms);
}

std::optional<bool> parseBool(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True")
        return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
        return false;
    return std::nullopt;
}

std::optional<Dsn> parseDsn(std::string_view text, std::string& error) {
    Dsn dsn;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) {
        error = "clickhouse: connection string has no scheme: it must begin with http:// or https://";
        return std::nullopt;
    }
    for (char c : text.substr(0, sep)) dsn.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (dsn.scheme != "http" && dsn.scheme != "https") {
        error = "clickhouse: unsupported scheme '" + dsn.scheme + "', use http or https";
        return std::nullopt;
    }
    std::string_view rest = text.substr(sep + 3);
    // The user part ends at the last "@" before the first "/", "?" or "#". An
    // "@" further on means a user name or password that holds one of these
    // unescaped (user:se?cret@host): read by the first delimiter, a piece of
    // the password would become the host, port, database or a parameter,
    // quoted in errors and sent to a host that is not the server. Refused,
    // naming the problem without quoting any part of the string.
    if (auto at = rest.rfind('@'); at != std::string_view::npos && rest.find_first_of("/?#") < at) {
        error = "clickhouse: the connection string has an '@' after the host: write '/', '?', '#' and '@' in the "
                "user name, the password and the parameters percent-escaped (%2F, %3F, %23, %40)";
        return std::nullopt;
    }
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
        std::string_view user = auth.userinfo, password;
        if (auto colon = user.find(':'); colon != std::string_view::npos) {
            password = user.substr(colon + 1);
            user = user.substr(0, colon);
            dsn.hasPassword = true;
        }
        auto u = percentDecode(user, false);
        auto p = percentDecode(password, false);
        if (!u || !p) {
            // The text may hold the password: never echo it.
            error = "clickhouse: invalid escape in the user part of the connection string";
            return std::nullopt;
        }
        dsn.user = *u;
        dsn.password = *p;
    }
    std::string_view hostport = auth.hostport;
    std::string_view portText;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) {
            error = "clickhouse: missing ']' in host";
            return std::nullopt;
        }
        dsn.host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "clickhouse: invalid text after the IPv6 address: " + std::string(after);
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        auto colon = hostport.rfind(':');
        if (colon != std::string_view::npos) {
            if (hostport.find(':') != colon) {
                error = "clickhouse: an IPv6 host must be written in square brackets";
                return std::nullopt;
            }
            portText = hostport.substr(colon + 1);
            hostport = hostport.substr(0, colon);
        }
        auto h = percentDecode(hostport, false);
        if (!h) {
            error = "clickhouse: invalid escape in host " + std::string(hostport);
            return std::nullopt;
        }
        dsn.host = *h;
    }
    if (dsn.host.empty()) {
        error = "clickhouse: connection string has no host";
        return std::nullopt;
    }
    if (!portText.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
            error = "clickhouse: invalid port '" + std::string(portText) + "'";
            return std::nullopt;
        }
        dsn.port = port;
    }
    if (!path.empty()) {
        auto db = percentDecode(path.substr(1), false);
        if (!db) {
            error = "clickhouse: invalid escape in database " + std::string(path.substr(1));
            return std::nullopt;
        }
        dsn.database = *db;
    }

    // The first occurrence of a known parameter counts; settings go on as given.
    std::vector<std::string> seen;
    auto firstTime = [&](const std::string& name) {
        for (auto& s : seen)
            if (s == name) return false;
        seen.push_back(name);
        return true;
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!name || !value) {
            error = "clickhouse: invalid escape in parameter " + std::string(pair.substr(0, eq));
            return std::nullopt;
        }
        const std::string& n = *name;
        const std::string& v = *value;
        auto duration = [&](std::optional<std::chrono::milliseconds>& target) {
            auto d = parseDuration(v);
            if (!d) {
                error = "clickhouse: invalid duration \"" + v + "\" for parameter " + n;
                return false;
            }
            target = *d;
            return true;
        };
        auto boolean = [&](bool& target) {
            auto b = parseBool(v);
            if (!b) {
                error = "clickhouse: invalid boolean \"" + v + "\" for parameter " + n;
                return false;
            }
            target = *b;
            return true;
        };
        if (n == "query" || n == "default_format") {
            error = "unknown option '" + n + "'";
            return std::nullopt;
        }
        bool known = n == "database" || n == "timeout" || n == "idle_timeout" || n == "read_timeout" ||
                     n == "write_timeout" || n == "location" || n == "debug" || n == "kill_query" ||
                     n == "kill_query_timeout" || n == "tls_config" || n == "enable_http_compression";
        if (!known) {
            dsn.serverSettings.emplace_back(n, v);
            continue;
        }
        if (!firstTime(n)) continue;
        if (n == "database") {
            dsn.database = v;
        } else if (n == "timeout") {
            if (!duration(dsn.connectTimeout)) return std::nullopt;
        } else if (n == "idle_timeout") {
            std::optional<std::chrono::milliseconds> d;
            if (!duration(d)) return std::nullopt;
            dsn.idleTimeout = *d;
        } else if (n == "read_timeout") {
            if (!duration(dsn.readTimeout)) return std::nullopt;
        } else if (n == "write_timeout") {
            std::optional<std::chrono::milliseconds> ignored;
            if (!duration(ignored)) return std::nullopt;
        } else if (n == "location") {
            if (!knownZone(v)) {
                error = "clickhouse: unknown time zone \"" + v + "\" for parameter location";
                return std::nullopt;
            }
            dsn.location = v;
        } else if (n == "debug") {
            if (!boolean(dsn.debug)) return std::nullopt;
        } else if (n == "kill_query") {
            if (!boolean(dsn.killQuery)) return std::nullopt;
        } else if (n == "kill_query_timeout") {
            if (!duration(dsn.killQueryTimeout)) return std::nullopt;
        } else if (n == "tls_config") {
            dsn.tlsConfig = v;
        } else if (n == "enable_http_compression") {
            if (!boolean(dsn.compression)) return std::nullopt;
        }
    }
    return dsn;
}

ParsedDsn readDsn(std::string_view text) {
    ParsedDsn parsed;
    parsed.text = std::string(text);
    parsed.dsn = parseDsn(text, parsed.error);
    return parsed;
}

namespace {

// The server also takes a password as the URL parameter "password"; its value
// is as secret as the one in the user part.
std::string redactPasswordParameter(std::string text) {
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
            end = valueStart;
        }
        pos = end + 1;
    }
    return text;
}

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
    if (colon == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start));
    out += userinfo.substr(0, colon);
    out += rest.substr(at);
    return out;
}

}  // namespace

}  // namespace ember
