// Memory as a resource of the long-lived filter: a request that cannot be
// held ends it with its own diagnostic and status, and a large line's memory
// is given back once ordinary lines follow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/filter_session.h"

using funnels_test::FilterSession;
using funnels_test::kAddressSanitizer;

namespace {

const std::string kUuid = "0189a3b4-c5d6-7e8f-9012-3456789abcde";
constexpr size_t kMB = size_t{1} << 20;

std::string steps_event(uint64_t t, const std::string& step = "1") {
    return "[" + std::to_string(t) + ",\"" + kUuid + "\",\"a\",[" + step + "]]";
}
std::string trends_event(uint64_t t) {
    return "[" + std::to_string(t) + ",\"" + std::to_string(t / 1000 * 1000) + "\",\"" + kUuid + "\",\"a\",[1]]";
}

// Requests with `events` events, in array form.
std::string steps_line(size_t events, const std::string& order = "", const std::string& num_steps = "2") {
    std::string line = "[" + num_steps + ",100,\"\",\"" + order + "\",[\"a\"],[";
    for (size_t i = 0; i < events; ++i) line += (i ? "," : "") + steps_event(i + 1);
    return line + "]]";
}
std::string trends_line(size_t events, const std::string& order = "") {
    std::string line = "[1,2,2,100,\"\",\"" + order + "\",[\"a\"],[";
    for (size_t i = 0; i < events; ++i) line += (i ? "," : "") + trends_event(i + 1);
    return line + "]]";
}

// An unordered steps request whose one path of 127 steps is written once for
// each of `values` breakdown values: a short line with a huge answer.
std::string huge_answer_line(size_t values) {
    std::string line = "[127,1000,\"\",\"unordered\",[";
    for (size_t i = 0; i < values; ++i) line += i ? ",\"a\"" : "\"a\"";
    line += "],[";
    for (int s = 1; s <= 127; ++s)
        line += (s > 1 ? "," : "") + steps_event(static_cast<uint64_t>(s), std::to_string(s));
    return line + "]]";
}

// The session's resident memory once it is at most `bound_kb`, or, if it
// stays above, after 20 seconds of waiting: the filter gives memory back
// just before it waits, which may be a moment after its answer arrived.
long resident_after_settling(const FilterSession& session, long bound_kb) {
    long kb = session.resident_kb();
    for (int i = 0; i < 200 && kb > bound_kb; ++i) {
        usleep(100 * 1000);
        kb = session.resident_kb();
    }
    return kb;
}

}  // namespace

// The diagnostic when memory runs out for the second request of a process:
// the size of its line between these.
const std::string kOutOfMemory = "out of memory: request 2 read by this process since it started, a line of ";
const std::string kOutOfMemoryEnd = " bytes, does not fit in the memory available\n";

// Whatever allocation fails, the filter ends as on any other failure: one
// line on standard error, status 101, the answers before it intact and
// nothing written for the failing line or after it. The diagnostic names the
// request by its number in the process and the size of its line.
TEST(Resources, RunningOutOfMemoryEndsWith101AndOneLine) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer's shadow memory needs far more address space than RLIMIT_AS leaves";
    const struct {
        const char* name;
        const char* mode;
        size_t limit;
        std::string line;
        // Empty: out_of_memory(), of the line's size or, for a line that was
        // still being read, of more than some size.
        std::string diagnostic{};
        bool read_in_full = true;
    } cases[] = {
        // 150 MB in a skipped string: the line buffer cannot grow to hold it,
        // so the line is known to be longer than what was read of it.
        {"line buffer", "steps", 200 * kMB,
         "{\"skipped\":\"" + std::string(150 * kMB, 'x') + "\"," + steps_line(1).substr(1) + "}", "", false},
        // 900,000 events of about 55 bytes: their decoded records do not fit.
        {"decoded steps request", "steps", 150 * kMB, steps_line(900000)},
        {"decoded trends request", "trends", 150 * kMB, trends_line(700000)},
        // num_steps of a billion: the ordered funnel's per-step lists do not fit;
        // of a hundred million: they do, but the answer then does not.
        {"funnel state", "steps", 1024 * kMB, steps_line(1, "", "1000000000"),
         "num_steps 1000000000 is too large: its step lists do not fit in memory"},
        {"funnel state and its answer", "steps", 600 * kMB, steps_line(1, "", "100000000")},
        // 200,000 values of one 127-step path each: the answer does not fit.
        {"answer", "steps", 400 * kMB, huge_answer_line(200000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool trends = std::string(c.mode) == "trends";
        const std::string good = trends ? trends_line(2) : steps_line(2);
        FilterSession session({c.mode}, c.limit);
        const std::string first = session.ask(good);
        EXPECT_EQ(first.rfind("{\"result\":[", 0), 0u) << first;
        session.send(c.line);
        session.send(good);
        EXPECT_EQ(session.finish(), 101);
        EXPECT_EQ(session.rest, "");
        if (!c.diagnostic.empty()) {
            EXPECT_EQ(session.err, c.diagnostic + "\n");
        } else if (c.read_in_full) {
            EXPECT_EQ(session.err, kOutOfMemory + std::to_string(c.line.size()) + kOutOfMemoryEnd);
        } else {
            // "more than N bytes", N what the buffer held when it could not grow.
            const std::string more = kOutOfMemory + "more than ";
            EXPECT_EQ(session.err.substr(0, more.size()), more) << session.err;
            EXPECT_TRUE(session.err.ends_with(kOutOfMemoryEnd)) << session.err;
            EXPECT_EQ(std::count(session.err.begin(), session.err.end(), '\n'), 1) << session.err;
        }
    }
}

// One large line among small ones, as a server's process pool sends them: its
// memory is given back once the filter waits for input, both when no line
// follows and when small lines follow, whose answers stay as they were. The
// bound is generous; the release build returns to within a few hundred kB of
// the small-line footprint.
TEST(Resources, MemoryOfALargeLineIsGivenBackWhenIdle) {
    // ASan keeps freed blocks in a quarantine and returns memory to the system
    // on its own schedule; without both, its footprint settles as well.
    std::vector<std::string> env;
    if (kAddressSanitizer) {
        const char* options = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                      ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
    }
    const long bound_kb = kAddressSanitizer ? 24 * 1024 : 8 * 1024;
    const struct {
        const char* mode;
        std::string small;
        std::string large;
    } cases[] = {
        {"steps", steps_line(1), steps_line(900000)},
        {"trends", trends_line(1), trends_line(900000)},
        {"steps", steps_line(1, "unordered"), steps_line(900000, "unordered")},
        {"trends", trends_line(1, "unordered"), trends_line(900000, "unordered")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.small.substr(0, 40));
        FilterSession session({c.mode}, 0, env);
        const std::string answer = session.ask(c.small);
        ASSERT_EQ(answer.rfind("{\"result\":[", 0), 0u) << answer;
        for (int i = 0; i < 20; ++i) ASSERT_EQ(session.ask(c.small), answer);
        const long before_kb = session.resident_kb();

        const std::string large_answer = session.ask(c.large);
        ASSERT_EQ(large_answer.rfind("{\"result\":[", 0), 0u) << large_answer.substr(0, 200);
        const long large_kb = session.peak_resident_kb();
        EXPECT_GT(large_kb, before_kb + 50 * 1024) << "the large line should have needed memory";
        // No input follows: the memory goes back while the filter waits.
        const long idle_kb = resident_after_settling(session, before_kb + bound_kb);
        EXPECT_LE(idle_kb, before_kb + bound_kb) << "small lines: " << before_kb << " kB, peak with the large one "
                                                 << large_kb << " kB, then idle " << idle_kb << " kB";
        for (int i = 0; i < 10; ++i) ASSERT_EQ(session.ask(c.small), answer);
        const long after_kb = resident_after_settling(session, before_kb + bound_kb);
        EXPECT_LE(after_kb, before_kb + bound_kb) << "then after small lines " << after_kb << " kB";
        EXPECT_EQ(session.finish(), 0) << session.err;
    }
}
