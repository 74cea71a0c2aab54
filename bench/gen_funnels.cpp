// Writes realistic funnels requests, one JSON object per line, to standard
// output. The same arguments always give the same bytes: the random source is
// a fixed-seed xoshiro256** and every draw is mapped to its range by hand, so
// the output does not depend on the standard library's distributions.
//
//   bench_gen_funnels --mode steps|trends [--order mixed|ordered|strict|unordered]
//                     [--events N] [--lines L | --bytes B | --total-events E]
//                     [--values V | --values V-W] [--attribution TEXT]
//                     [--timestamps d13|integer|d17|shortest] [--seed S]
//
// --values asks for V distinct breakdown values per request instead of 3 (or
// a number drawn from V to W per request): up to 8 are drawn like the
// events' values, more are numbered. --attribution fixes
// breakdown_attribution_type instead of drawing it. --timestamps spells the
// event times: d13 (the default) with three decimals, 13 digits in all;
// integer as whole seconds; d17 with seven decimals; shortest as the
// shortest text that reads back to a time of sub-millisecond precision,
// which takes 16 or 17 digits, as a double column written by a database
// does. The events are the same whatever the spelling.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

class Rng {
  public:
    explicit Rng(uint64_t seed) {
        // Expands the seed into four words with SplitMix64. The words are distinct, so even seed 0
        // avoids the all-zero state, from which xoshiro would return zero forever.
        for (auto& word : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        // The result is taken from the state before the update; the steps below build on each
        // other and must keep their order.
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [lo, hi].
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uses up one draw whatever the outcome; p = 0 is never true and p = 1 always is.
    bool chance(double p) { return unit() < p; }

  private:
    // Needs k between 1 and 63, because with 0 the right shift would be by 64 bits, which is
    // undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

enum class Mode { Steps, Trends };
enum class Order { Mixed, Ordered, Strict, Unordered };
enum class Timestamps { D13, Integer, D17, Shortest };

struct Options {
    Mode mode = Mode::Steps;
    Order order = Order::Mixed;
    uint64_t events = 40;
    uint64_t lines = 0;
    uint64_t bytes = 0;
    uint64_t total_events = 0;
    uint64_t seed = 20201;
    uint64_t values = 3;
    uint64_t values_max = 3;  // above `values`: the count is drawn per request
    std::string attribution;  // empty: drawn per request
    Timestamps timestamps = Timestamps::D13;
};

const char* const kBrowsers[] = {"Chrome",           "Firefox",       "Safari",        "Edge",   "Opera",
                                 "Samsung Internet", "Chrome Mobile", "Mobile Safari", "Yandex", "Brave"};
const char* const kFlags[] = {"beta-checkout", "new-onboarding", "dark-mode", "fast-search",
                              "ai-summary",    "pricing-v2",     "legacy-nav"};
const char* const kAttributions[] = {"first_touch", "last_touch", "all_events"};
const uint64_t kWindows[] = {3600, 86400, 7 * 86400, 14 * 86400};

// Breakdown values of one request all share one shape, as they would when a
// single property is broken down.
enum class Shape { Text, Int, TextList };

struct Breakdown {
    Shape shape;
    std::string json;  // the value already written as JSON
};

std::string make_breakdown(Rng& rng, Shape shape) {
    switch (shape) {
        case Shape::Text: return std::string("\"") + kBrowsers[rng.range(0, std::size(kBrowsers) - 1)] + "\"";
        case Shape::Int: return std::to_string(rng.range(1, 40));
        case Shape::TextList: {
            std::string out = "[";
            const uint64_t n = rng.range(0, 3);
            for (uint64_t i = 0; i < n; ++i) {
                if (i) out += ',';
                out += '"';
                out += kFlags[rng.range(0, std::size(kFlags) - 1)];
                out += '"';
            }
            return out + "]";
        }
    }
    return "\"\"";
}

void append_uuid(Rng& rng, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    // Two separate declarators are evaluated in order, so hi always takes the first draw.
    const uint64_t hi = rng.next(), lo = rng.next();
    // Room for 32 digits, 4 hyphens and the terminating zero.
    char buf[37];
    int pos = 0;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) buf[pos++] = '-';
        const uint64_t word = i < 16 ? hi : lo;
        buf[pos++] = hex[(word >> (4 * (15 - i % 16))) & 0xf];
    }
    buf[pos] = '\0';
    out += '"';
    out += buf;
    out += '"';
}

// Writes the steps array of one event: 55% one step, 20% several, 10% an exclusion and 15% empty.
// It needs num_steps >= 2, which append_request ensures, or the ranges starting at 2 would be
// invalid.
void append_steps(Rng& rng, uint64_t num_steps, std::string& out) {
    out += '[';
    const double roll = rng.unit();
    if (roll < 0.55) {
        out += std::to_string(rng.range(1, num_steps));
    } else if (roll < 0.75) {
        // Several steps matched by one event, in ascending order.
        const uint64_t count = rng.range(2, num_steps < 3 ? num_steps : 3);
        // Sized num_steps + 1 so that step numbers, which start at 1, index it directly. Repeated
        // picks are not counted, and reading it from low to high gives the ascending order.
        std::vector<bool> chosen(num_steps + 1, false);
        for (uint64_t picked = 0; picked < count;) {
            const uint64_t k = rng.range(1, num_steps);
            if (!chosen[k]) chosen[k] = true, ++picked;
        }
        bool first = true;
        for (uint64_t k = 1; k <= num_steps; ++k) {
            if (!chosen[k]) continue;
            if (!first) out += ',';
            first = false;
            out += std::to_string(k);
        }
    } else if (roll < 0.85) {
        // An exclusion marks the stretch that ends at step k, so k >= 2.
        out += '-';
        out += std::to_string(rng.range(2, num_steps));
    }
    // else: an event that matches no step
    out += ']';
}

// Up to this many breakdown values are drawn from the pools.
constexpr uint64_t kDrawnValues = 8;

void append_timestamp(double ts, Timestamps form, std::string& out) {
    char num[64];
    switch (form) {
        case Timestamps::D13: std::snprintf(num, sizeof num, "%.3f", ts); break;
        case Timestamps::Integer: std::snprintf(num, sizeof num, "%.0f", ts); break;
        case Timestamps::D17: std::snprintf(num, sizeof num, "%.7f", ts); break;
        case Timestamps::Shortest: {
            const auto r = std::to_chars(num, num + sizeof num - 1, ts);
            *r.ptr = '\0';
            break;
        }
    }
    out += num;
}

// `fine` draws the sub-millisecond parts of the times, apart from `rng` so
// that every spelling gets the same events.
void append_request(Rng& rng, Rng& fine, const Options& opt, uint64_t events, std::string& out) {
    const uint64_t num_steps = rng.range(2, 5);
    const uint64_t window = kWindows[rng.range(0, std::size(kWindows) - 1)];

    std::string attribution = opt.attribution;
    if (!attribution.empty()) {
    } else if (rng.chance(0.15)) {
        attribution = "step_" + std::to_string(rng.range(0, num_steps - 1));
    } else {
        attribution = kAttributions[rng.range(0, std::size(kAttributions) - 1)];
    }

    const char* order = "ordered";
    switch (opt.order) {
        case Order::Mixed: {
            const double roll = rng.unit();
            order = roll < 0.5 ? "ordered" : roll < 0.75 ? "strict" : "unordered";
            break;
        }
        case Order::Ordered: order = "ordered"; break;
        case Order::Strict: order = "strict"; break;
        case Order::Unordered: order = "unordered"; break;
    }

    const double shape_roll = rng.unit();
    const Shape shape = shape_roll < 0.7 ? Shape::Text : shape_roll < 0.85 ? Shape::Int : Shape::TextList;
    const uint64_t values = opt.values_max > opt.values ? rng.range(opt.values, opt.values_max) : opt.values;
    std::vector<std::string> prop_vals;
    // Many values are numbered to be distinct without comparing them.
    for (uint64_t i = 0; values > kDrawnValues && i < values; ++i) {
        const std::string n = std::to_string(i);
        prop_vals.push_back(shape == Shape::Int        ? n
                            : shape == Shape::TextList ? "[\"v\",\"" + n + "\"]"
                                                       : "\"value-" + n + "\"");
    }
    for (int guard = 0; values <= kDrawnValues && prop_vals.size() < values && guard < 64; ++guard) {
        std::string candidate = make_breakdown(rng, shape);
        bool seen = false;
        for (const auto& v : prop_vals) seen = seen || v == candidate;
        if (!seen) prop_vals.push_back(std::move(candidate));
    }

    out += '{';
    if (opt.mode == Mode::Trends) {
        const uint64_t to_step = rng.chance(0.7) ? num_steps : rng.range(1, num_steps);
        const uint64_t from_step = rng.chance(0.7) || to_step < 2 ? 1 : rng.range(1, to_step);
        out += "\"from_step\":" + std::to_string(from_step);
        out += ",\"to_step\":" + std::to_string(to_step) + ',';
    }
    out += "\"num_steps\":" + std::to_string(num_steps);
    out += ",\"conversion_window_limit\":" + std::to_string(window);
    out += ",\"breakdown_attribution_type\":\"" + attribution + '"';
    out += ",\"funnel_order_type\":\"";
    out += order;
    out += "\",\"prop_vals\":[";
    for (size_t i = 0; i < prop_vals.size(); ++i) {
        if (i) out += ',';
        out += prop_vals[i];
    }
    out += "],\"value\":[";

    // The user's events spread over two weeks whatever their number, so the
    // count of daily intervals stays realistic; one in ten repeats the
    // previous timestamp.
    const double span = 14.0 * 86400.0;
    const double mean_gap = span / static_cast<double>(events);
    double ts = 1.7e9 + static_cast<double>(rng.range(0, 300)) * 86400.0 + static_cast<double>(rng.range(0, 86399));
    // Below the millisecond, drawn anew whenever the millisecond moves on, so
    // the times stay in order and ties stay ties.
    double sub_ms = 0.0, last_ms = -1.0;
    for (uint64_t i = 0; i < events; ++i) {
        if (i && !rng.chance(0.1)) ts += 2.0 * mean_gap * rng.unit() + 0.001;
        ts = static_cast<double>(static_cast<int64_t>(ts * 1000.0)) / 1000.0;
        if (i) out += ',';
        out += "{\"timestamp\":";
        if (opt.timestamps == Timestamps::D17 || opt.timestamps == Timestamps::Shortest) {
            if (ts != last_ms) sub_ms = fine.unit() * 0.001;
            last_ms = ts;
            append_timestamp(ts + sub_ms, opt.timestamps, out);
        } else {
            append_timestamp(ts, opt.timestamps, out);
        }
        if (opt.mode == Mode::Trends) {
            const uint64_t day = static_cast<uint64_t>(ts / 86400.0) * 86400;
            out += ",\"interval_start\":\"" + std::to_string(day) + '"';
        }
        out += ",\"uuid\":";
        append_uuid(rng, out);
        out += ",\"breakdown\":";
        if (prop_vals.empty() || rng.chance(0.15)) {
            out += make_breakdown(rng, shape);
        } else {
            out += prop_vals[rng.range(0, prop_vals.size() - 1)];
        }
        out += ",\"steps\":";
        append_steps(rng, num_steps, out);
        out += '}';
    }
    out += "]}\n";
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_gen_funnels --mode steps|trends [--order mixed|ordered|strict|unordered]\n"
                 "       [--events N] [--lines L | --bytes B | --total-events E] [--values V | --values V-W]\n"
                 "       [--attribution TEXT] [--timestamps d13|integer|d17|shortest] [--seed S]\n");
    std::exit(2);
}

// Accepts the text only if a number was found and nothing follows it, so 10k ends in the usage
// text instead of counting as 10.
uint64_t parse_count(const char* text) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') usage();
    return v;
}

Options parse_options(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        const std::string_view v = value;
        if (arg == "--mode") {
            if (v == "steps") opt.mode = Mode::Steps;
            else if (v == "trends") opt.mode = Mode::Trends;
            else usage();
        } else if (arg == "--order") {
            if (v == "mixed") opt.order = Order::Mixed;
            else if (v == "ordered") opt.order = Order::Ordered;
            else if (v == "strict") opt.order = Order::Strict;
            else if (v == "unordered") opt.order = Order::Unordered;
            else usage();
        } else if (arg == "--events") {
            opt.events = parse_count(value);
        } else if (arg == "--lines") {
            opt.lines = parse_count(value);
        } else if (arg == "--bytes") {
            opt.bytes = parse_count(value);
        } else if (arg == "--total-events") {
            opt.total_events = parse_count(value);
        } else if (arg == "--values") {
            const size_t dash = v.find('-');
            if (dash == std::string_view::npos) {
                opt.values = opt.values_max = parse_count(value);
            } else {
                const std::string low(v.substr(0, dash));
                opt.values = parse_count(low.c_str());
                opt.values_max = parse_count(value + dash + 1);
                if (opt.values_max < opt.values) usage();
            }
        } else if (arg == "--timestamps") {
            if (v == "d13") opt.timestamps = Timestamps::D13;
            else if (v == "integer") opt.timestamps = Timestamps::Integer;
            else if (v == "d17") opt.timestamps = Timestamps::D17;
            else if (v == "shortest") opt.timestamps = Timestamps::Shortest;
            else usage();
        } else if (arg == "--attribution") {
            opt.attribution = value;
        } else if (arg == "--seed") {
            opt.seed = parse_count(value);
        } else {
            usage();
        }
    }
    if (opt.events == 0) usage();
    if (opt.total_events) opt.lines = (opt.total_events + opt.events - 1) / opt.events;
    if (!opt.lines && !opt.bytes) opt.lines = 1000;
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    Rng rng(opt.seed);
    Rng fine(opt.seed ^ 0x5bd1e995ULL);
    std::string buffer;
    buffer.reserve(1 << 22);
    uint64_t written = 0;
    for (uint64_t line = 0;; ++line) {
        if (opt.lines && line >= opt.lines) break;
        if (opt.bytes && written >= opt.bytes) break;
        const size_t before = buffer.size();
        append_request(rng, fine, opt, opt.events, buffer);
        written += buffer.size() - before;
        if (buffer.size() >= (1 << 21)) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size()) return 1;
            buffer.clear();
        }
    }
    if (std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size()) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
