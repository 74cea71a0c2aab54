#include <gtest/gtest.h>

#include "clickhouse/dsn.h"

using namespace ember;
using namespace std::chrono_literals;

namespace {

Dsn parsed(const std::string& text) {
    std::string error;
    auto dsn = parseDsn(text, error);
    EXPECT_TRUE(dsn) << text << ": " << error;
    return dsn.value_or(Dsn{});
}

std::string failure(const std::string& text) {
    std::string error;
    auto dsn = parseDsn(text, error);
    EXPECT_FALSE(dsn) << text;
    return error;
}

}  // namespace

TEST(Dsn, AddressUserDatabaseAndDefaults) {
    Dsn d = parsed("http://127.0.0.1?database=default");
    EXPECT_EQ(d.scheme, "http");
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 8123);
    EXPECT_EQ(d.database, "default");
    EXPECT_EQ(d.idleTimeout, 1h);
    EXPECT_EQ(d.location, "UTC");
    EXPECT_FALSE(d.connectTimeout);
    EXPECT_FALSE(d.readTimeout);
    EXPECT_FALSE(d.debug || d.killQuery || d.compression || d.hasPassword);
    EXPECT_FALSE(d.tlsConfig);
    EXPECT_TRUE(d.serverSettings.empty());

    d = parsed("HTTPS://us%40er:p%3Ass@[::1]:9443/metrics");
    EXPECT_EQ(d.scheme, "https");
    EXPECT_EQ(d.user, "us@er");
    EXPECT_EQ(d.password, "p:ss");
    EXPECT_TRUE(d.hasPassword);
    EXPECT_EQ(d.host, "::1");
    EXPECT_EQ(d.port, 9443);
    EXPECT_EQ(d.database, "metrics");

    EXPECT_EQ(parsed("http://[fe80::1]/").port, 8123);
    EXPECT_EQ(parsed("http://u@h").user, "u");
    EXPECT_FALSE(parsed("http://u@h").hasPassword);
    // The password may hold "@": the last one ends the user part.
    EXPECT_EQ(parsed("http://u:a@b@h:1").password, "a@b");
    // The parameter names the database as the path does.
    EXPECT_EQ(parsed("http://h/fromPath?database=fromParam").database, "fromParam");
}

TEST(Dsn, EveryParameter) {
    Dsn d = parsed(
        "http://h:1/?timeout=1m30s&idle_timeout=10s&read_timeout=500ms&write_timeout=2h&location=Europe%2FMoscow"
        "&debug=True&kill_query=1&kill_query_timeout=1.5s&tls_config=mine&enable_http_compression=t"
        "&max_threads=4&log_comment=a+b%26c");
    EXPECT_EQ(d.connectTimeout, 90s);
    EXPECT_EQ(d.idleTimeout, 10s);
    EXPECT_EQ(d.readTimeout, 500ms);
    EXPECT_EQ(d.location, "Europe/Moscow");
    EXPECT_TRUE(d.debug);
    EXPECT_TRUE(d.killQuery);
    EXPECT_EQ(d.killQueryTimeout, 1500ms);
    EXPECT_EQ(d.tlsConfig, "mine");
    EXPECT_TRUE(d.compression);
    using Settings = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(d.serverSettings, (Settings{{"max_threads", "4"}, {"log_comment", "a b&c"}}));
    EXPECT_EQ(parsed("http://h?tls_config").tlsConfig, "");
}

TEST(Dsn, ValueForms) {
    const std::pair<const char*, std::optional<std::chrono::milliseconds>> durations[] = {
        {"30s", 30s},          {"500ms", 500ms},     {"1h", 1h},
        {"1m30s", 90s},        {"0", 0ms},           {"1.5h", 90min},
        {"2000us", 2ms},       {"-1s", -1s},         {"", std::nullopt},
        {"10", std::nullopt},  {"1d", std::nullopt}, {"s", std::nullopt},
        {"1s2", std::nullopt}, {".s", std::nullopt}, {"1 s", std::nullopt}};
    for (auto& [text, want] : durations) EXPECT_EQ(parseDuration(text), want) << text;
}

TEST(Dsn, UnusableStrings) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h?query=SELECT+1", "unknown option 'query'"},
        {"http://h?default_format=JSON", "unknown option 'default_format'"},
        {"http://h?timeout=5", "timeout"},
        {"http://h?idle_timeout=soon", "idle_timeout"},
        {"http://h?read_timeout=", "read_timeout"},
        {"http://h?write_timeout=1x", "write_timeout"},
        {"http://h?kill_query_timeout=x", "kill_query_timeout"},
        {"http://h?debug=yes", "debug"},
        {"http://h?kill_query=on", "kill_query"},
        {"http://h?enable_http_compression=2", "enable_http_compression"},
        {"http://h?location=Mars%2FOlympus", "Mars/Olympus"},
        {"http://h?location=..%2F..%2Fetc%2Fpasswd", "location"},
        {"ftp://h", "scheme"},
        {"localhost:8123", "scheme"},
        {"http://h:99999", "port"},
        {"http://h:x", "port"},
        {"http://::1:8123", "square brackets"},
        {"http://[::1", "]"},
        {"http://:8123", "host"},
    };
    for (auto& [text, part] : cases) EXPECT_NE(failure(text).find(part), std::string::npos) << text;
    EXPECT_EQ(failure("http://h?default_format=JSON"), "unknown option 'default_format'");
}

TEST(Dsn, RedactionRemovesOnlyThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:s3cret@host:8123/db?debug=1", "http://user@host:8123/db?debug=1"},
        {"https://user:s3cret@[::1]?database=default", "https://user@[::1]?database=default"},
        {"http://user:a@b:c@host", "http://user@host"},
        {"http://user@host", "http://user@host"},
        {"http://host:8123?database=default", "http://host:8123?database=default"},
        // an unescaped "/" in the password: the string does not parse, and
        // the password still stays out of the log
        {"http://user:pa/ss@host:8123/db", "http://user@host:8123/db"},
        {"http://user:s3cret@host?debug=maybe", "http://user@host?debug=maybe"},
        {"not a url", "not a url"},
        // "?" and "#" in the password, also where the rest would parse
        {"http://user:se?cret@host:8123/", "http://user@host:8123/"},
        {"http://user:se#cret@host:8123/", "http://user@host:8123/"},
        {"http://user:1234?s3cret@host/?debug=1", "http://user@host/?debug=1"},
        {"http://user:80/s3cret@host/db", "http://user@host/db"},
        {"http://user:?s3cret@host", "http://user@host"},
        // no scheme: refused, but the user part still stays out
        {"user:s3cret@host:8123", "user@host:8123"},
        // the server also takes the password as a URL parameter
        {"http://host?user=u&password=s3cret&debug=1", "http://host?user=u&password=&debug=1"},
        {"http://user:a@host?password=b", "http://user@host?password="},
    };
    for (auto& [text, want] : cases) EXPECT_EQ(redactDsn(text), want) << text;
}

TEST(Dsn, ErrorsNeverShowThePassword) {
    for (const char* text :
         {"http://u:s3cret%zz@h", "http://u:s3cret@h:bad", "http://u:s3cret@h?debug=x", "http://u:s3cret@h?query=1"}) {
        std::string error;
        EXPECT_FALSE(parseDsn(text, error));
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
    // A "/", "?" or "#" in the password, unescaped, leaves an "@" after the
    // host: refused, whether or not the rest would read as host and port,
    // and the error quotes no piece of the string.
    for (const char* text : {"http://usr:Qx7?Zk9@h:8123/", "http://usr:Qx7#Zk9@h:8123/", "http://usr:Qx7/Zk9@h:8123/",
                             "http://usr:4321?Zk9@h/", "http://usr:7717/Zk9@h/db", "http://usr:?Zk9@h",
                             "https://usr:4321#Zk9@h/?tls_config=x", "http://usr:Qx7@h/?log_comment=a@Zk9"}) {
        std::string error;
        EXPECT_FALSE(parseDsn(text, error)) << text;
        EXPECT_NE(error.find("percent-escaped"), std::string::npos) << error;
        for (const char* piece : {"usr", "Qx7", "Zk9", "4321", "7717", "log_comment"})
            EXPECT_EQ(error.find(piece), std::string::npos) << text << ": " << error;
    }
    // written escaped, the same passwords are fine
    std::string error;
    auto escaped = parseDsn("http://u:se%3Fcr%23x%2Fy%40z@h:8123/", error);
    ASSERT_TRUE(escaped) << error;
    EXPECT_EQ(escaped->password, "se?cr#x/y@z");
    EXPECT_EQ(escaped->host, "h");
}
