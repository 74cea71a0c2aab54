/*
 * Checks how the client reads two things a ClickHouse server sends back: its version string,
 * ranked against another, and a failed request, turned into a display text and an optional numeric
 * code. Each test is a table of inputs and wanted results run through one loop, and neither needs
 * a server or a connection.
 */
#include <gtest/gtest.h>

#include "clickhouse/http_client.h"
#include "clickhouse/server_prep.h"

using namespace ember;

// The component of 23 digits does not fit in 64 bits; it must still rank above 20 rather than wrap
// round or read as 0.
TEST(VersionOrder, NumericComponentsFromTheLeft) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"20.10.1.4844", "20.6", 1},  // compared as numbers, not as texts
        {"20.6.1.1", "20.6", 1},
        {"20.6", "20.6.0.0", 0},  // missing components count as 0
        {"20.5.2.7", "20.6", -1},
        {"20.5.2.7", "20.5", 1},
        {"19.17.4.11", "20.5", -1},
        {"21.1.2.15", "20.6", 1},
        {"18.16.1", "20.5", -1},
        {"", "20.5", -1},
        {"abc", "0", 0},              // no digits: 0
        {"20.6-testing", "20.6", 0},  // leading digits of a component count
        {"99999999999999999999999.1", "20.5", 1},
    };
    // Each pair is compared both ways round: 20.10.1.4844 against 20.6 gives 1, so the swapped
    // call must give exactly -1. The results are matched by value, not by sign, so a comparison
    // returning 2 would fail.
    for (auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(ServerError, CodeAndMessageFromTheBody) {
    struct Case {
        long status;
        const char* body;
        const char* codeHeader;
        const char* want;
        // Empty when there is no code or the header is not a number, as with "x1".
        std::optional<int> code;
    } cases[] = {
        {500, "Code: 81, e.displayText() = DB::Exception: Database x doesn't exist, e.what() = DB::Exception\n", "",
         "code: 81, message: Database x doesn't exist", 81},
        {404, "Code: 81. DB::Exception: Database x doesn't exist. (UNKNOWN_DATABASE) (version 22.8.1)\n", "81",
         "code: 81, message: Database x doesn't exist. (UNKNOWN_DATABASE) (version 22.8.1)", 81},
        // the header wins when both give a code
        {500, "Code: 1, e.displayText() = DB::Exception: boom", "241", "code: 241, message: boom", 241},
        // a code that is no number still shows, but decides nothing
        {500, "boom", "x1", "code: x1, message: boom", std::nullopt},
        {502, "Bad Gateway\r\n", "", "clickhouse: HTTP status 502: Bad Gateway", std::nullopt},
        {503, "", "", "clickhouse: HTTP status 503", std::nullopt},
    };
    for (auto& c : cases) {
        ServerError error = serverError(c.status, c.body, c.codeHeader);
        EXPECT_EQ(error.text, c.want) << c.body;
        EXPECT_EQ(error.code, c.code) << c.body;
    }
}
