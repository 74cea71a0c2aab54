// JSON string escaping: every byte that is not well-formed UTF-8 becomes
// U+FFFD, in process and in every line the real binary logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace ember;

namespace {

const std::string kBad = "\\ufffd";

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string escaped;  // between the quotes
};

// Each byte of an ill-formed sequence is replaced on its own; what follows it
// is read afresh.
std::vector<Utf8Case> utf8Cases() {
    return {
        {"ascii and controls", "a\"\\\n\r\t\b\f\x01\x1f\x7f", "a\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f"},
        {"nul", std::string("a\0b", 3), "a\\u0000b"},
        {"two, three, four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"lead 0xf5 with continuations", "a\xf5\x80\x80\x80z", "a" + kBad + kBad + kBad + kBad + "z"},
        {"lead 0xf8 with continuations",
         "a\xf8\x80\x80"
         "b",
         "a" + kBad + kBad + kBad + "b"},
        {"lead 0xfc with continuations", "\xfc\x84\x80\x80\x80\x80", kBad + kBad + kBad + kBad + kBad + kBad},
        {"leads 0xfe 0xff", "\xfe\xff\x80", kBad + kBad + kBad},
        {"lead 0xf7 with continuations", "\xf7\xbf\xbf\xbf", kBad + kBad + kBad + kBad},
        {"overlong two bytes", "\xc0\x80\xc1\xbf", kBad + kBad + kBad + kBad},
        {"overlong three bytes", "\xe0\x80\xaf", kBad + kBad + kBad},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", kBad + kBad + kBad + kBad},
        {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", kBad + kBad + kBad + kBad + kBad + kBad},
        {"above U+10FFFF", "\xf4\x90\x80\x80", kBad + kBad + kBad + kBad},
        {"stray continuations",
         "\x80\xbf"
         "a",
         kBad + kBad + "a"},
        {"cut short at the end", "a\xe2\x82", "a" + kBad + kBad},
        {"cut short by ascii",
         "\xf0\x9f\x98"
         "a\xc3"
         "b",
         kBad + kBad + kBad + "a" + kBad + "b"},
        {"cut short by a new lead", "\xe2\xc3\xa9", kBad + "\xc3\xa9"},
    };
}

TEST(JsonText, IllFormedUtf8BecomesOneReplacementPerByte) {
    for (const Utf8Case& c : utf8Cases()) {
        std::string appended = "[";
        appendJsonEscaped(appended, c.bytes);
        EXPECT_EQ(appended, "[" + c.escaped) << c.name;
        EXPECT_EQ(jsonQuote(c.bytes), "\"" + c.escaped + "\"") << c.name;
    }
}

TEST(JsonText, SequenceLengths) {
    EXPECT_EQ(utf8SequenceLength("a", 0), 1u);
    EXPECT_EQ(utf8SequenceLength("x\xc3\xa9", 1), 2u);
    EXPECT_EQ(utf8SequenceLength("\xef\xbf\xbd", 0), 3u);
    EXPECT_EQ(utf8SequenceLength("\xf4\x8f\xbf\xbf", 0), 4u);
    EXPECT_EQ(utf8SequenceLength("\xf8\x80\x80", 0), 0u);
    EXPECT_EQ(utf8SequenceLength("\xf0\x9f\x98", 0), 0u);
}

// Every line of standard error is a JSON object by a strict outside parser,
// and the whole output is strict UTF-8; prints every string value of every
// entry, one a line.
const char* const kCheckLog =
    "import json,sys\n"
    "text = sys.stdin.buffer.read().decode('utf-8')\n"
    "for line in text.splitlines():\n"
    "    entry = json.loads(line)\n"
    "    assert isinstance(entry, dict), line\n"
    "    for value in entry.values():\n"
    "        if isinstance(value, str): sys.stdout.buffer.write(value.encode('utf-8') + b'\\n')\n";

// The text a case's escaped form stands for, as UTF-8.
std::string decoded(const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size();) {
        if (escaped.compare(i, kBad.size(), kBad) == 0) {
            out += "\xef\xbf\xbd";
            i += kBad.size();
        } else {
            out += escaped[i++];
        }
    }
    return out;
}

// Bytes that reach the log through the options: the query filter (logged
// when the pattern is refused, else as an argument of both queries at debug
// level) and the connection string (logged when connecting). Neither may
// leave a line that is not JSON or not UTF-8.
TEST(JsonTextProcess, EveryLogLineIsValidJsonAndUtf8WhateverTheOptionBytes) {
    embertest::Fixture fixture;
    fixture.hostName = "h1";
    embertest::EmulatedServer server{fixture};
    embertest::TempDir tmp;
    for (const Utf8Case& c : utf8Cases()) {
        if (c.escaped.find(kBad) == std::string::npos) continue;
        {
            const std::string pattern = "a" + c.bytes + "b";
            auto r = embertest::runEmberscope({"--dsn", server.url(), "--debug", "--query-filter", pattern, "-o",
                                               tmp.path() + "/out", "--from", "2020-05-20 10:00:00", "--to",
                                               "2020-05-20 11:00:00"});
            auto check = embertest::runProcess({"python3", "-c", kCheckLog}, {}, r.err);
            EXPECT_EQ(check.status, 0) << c.name << "\n" << check.err << "\n" << r.err;
            EXPECT_NE(check.out.find("a" + decoded(c.escaped) + "b"), std::string::npos) << c.name << "\n" << check.out;
        }
        {
            const std::string dsn = "http://127.0.0.1:1/?database=a" + c.bytes + "b";
            auto r = embertest::runEmberscope({"--dsn", dsn, "-o", tmp.path() + "/out"});
            EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
            auto check = embertest::runProcess({"python3", "-c", kCheckLog}, {}, r.err);
            EXPECT_EQ(check.status, 0) << c.name << "\n" << check.err << "\n" << r.err;
            EXPECT_NE(check.out.find("http://127.0.0.1:1/?database=a" + decoded(c.escaped) + "b\n"), std::string::npos)
                << c.name << "\n"
                << check.out;
        }
    }
}

}  // namespace
