// A stand-in for a ClickHouse server's HTTP interface that can feed
// emberscope faster than emberscope can consume: every answer is generated at
// start-up and held in memory, and sent with large writes.
//
//   bench_ch_server --rows N [--hosts H] [--queries Q] [--depth MIN-MAX]
//                   [--type-shares R,C,M,S] [--query-skew X]
//                   [--seed S] [--port P] [--version V] [--dump-dir DIR]
//
// Statements are recognised by substrings of the query text (URL parameter
// "query" followed by the request body): system.trace_log gets the sampling
// result, system.query_log the query selection, version() the version row and
// FLUSH an empty success. GET / without a statement answers "Ok.\n". After
// listening, the server prints the size of the sampling result
// ("rows N with_query M bytes B") and "port P" on standard output, then runs
// until it is killed. With --dump-dir, the statement text and URL parameters
// of the last sampling request are saved there, so that a peer client can
// replay them. --depth sets how many frames a stack has above its innermost
// one (3-9 by default). For rendering, --type-shares gives the shares of
// Real, CPU, Memory and MemorySample among the rows (0.3,0.4,0.2,0.1 by
// default), and --query-skew spreads the rows over the queries by
// rank ** -X (0, the default, evenly), so that a few queries have large
// files and most small ones, as on a busy server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Settings start at their defaults and are overwritten through g_options by main, which rejects
// zero hosts or queries, a minimum depth above the maximum, and type shares that do not add up to
// more than zero. The generators rely on those checks.
struct Options {
    uint64_t rows = 1000000;
    uint64_t hosts = 3;
    uint64_t queries = 20;
    uint64_t min_depth = 3, max_depth = 9;
    double type_shares[4] = {0.3, 0.4, 0.2, 0.1};
    double query_skew = 0;
    uint64_t seed = 7;
    // Zero lets the kernel choose a free port, which main reads back and prints.
    int port = 0;
    std::string version = "21.8.3.44";
    std::string dump_dir;
};

// SplitMix64: the state advances by a fixed odd constant and each output is a scrambled copy of
// it, so a seed fixes the whole sequence. The generated bodies therefore depend on the number and
// order of draws; an added or moved call changes everything drawn after it.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Both ends are included, so range(3, 9) takes next() % 7 and gives 3 to 9. It needs lo <= hi,
    // and the full 64-bit span is not allowed because the modulus would wrap to zero.
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
    // result is at least 0 and always below 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    uint64_t state_;
};

// Tab-separated escaping as the server applies it to String values.
void append_tsv(std::string& out, std::string_view text) {
    // The backslash is escaped as well, so that a literal backslash followed by "t" stays distinct
    // from an escaped tab. Raw tabs and newlines would otherwise split a column or a row.
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
}

// Writes 128 random bits as 32 hex digits in groups of 8-4-4-4-12, without setting the UUID
// version or variant bits.
std::string make_uuid(Rng& rng) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Braced initialisers are evaluated left to right, so the first draw is always the first half.
    const uint64_t words[2] = {rng.next(), rng.next()};
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        // Takes digits from the most significant end: i = 0 shifts word 0 by 60 bits, i = 15 by
        // none, and i = 16 starts again at 60 in word 1.
        out += hex[(words[i / 16] >> (4 * (15 - i % 16))) & 0xf];
    }
    return out;
}

// Symbolised frames in the "symbol#file:line" form of the sampling query.
std::vector<std::string> make_frames(Rng& rng) {
    static const char* const spaces[] = {"DB", "DB::detail", "DB::MergeTree", "Poco::Net", "std"};
    static const char* const classes[] = {"Aggregator",
                                          "ExpressionActions",
                                          "PipelineExecutor",
                                          "ReadBufferFromFileDescriptor",
                                          "MergeTreeRangeReader",
                                          "CompressedReadBuffer",
                                          "HashJoin",
                                          "ColumnString",
                                          "ColumnVector<unsigned long>",
                                          "IAccumulatingTransform",
                                          "ISimpleTransform",
                                          "SortingTransform",
                                          "ExecutionThreadContext",
                                          "TCPHandler",
                                          "HTTPHandler",
                                          "WriteBufferFromHTTPServerResponse",
                                          "Arena",
                                          "PODArrayBase<8ul, 4096ul>",
                                          "FunctionComparison<DB::EqualsOp>",
                                          "ThreadPoolImpl<std::thread>",
                                          "MemoryTracker",
                                          "Allocator<false>",
                                          "IMergeTreeReader",
                                          "MergeTreeSequentialSource",
                                          "DataTypeString",
                                          "SerializationNumber<unsigned int>"};
    static const char* const methods[] = {"execute",   "executeImpl", "work",       "read",
                                          "readImpl",  "nextImpl",    "prepare",    "consume",
                                          "generate",  "transform",   "insertFrom", "alloc",
                                          "realloc",   "run",         "worker",     "deserializeBinaryBulk",
                                          "mergeImpl", "addBatch",    "operator()", "scheduleImpl"};
    static const char* const params[] = {"()",
                                         "(unsigned long)",
                                         "(DB::Chunk&)",
                                         "(DB::Block const&)",
                                         "(unsigned long, bool)",
                                         "(char*, unsigned long)",
                                         "() const"};
    std::vector<std::string> frames;
    // The pool may contain duplicates, since every frame is drawn independently. Each draw stands
    // in its own statement, which fixes the order in which the generator is used.
    for (int i = 0; i < 2400; ++i) {
        const uint64_t c = rng.range(0, std::size(classes) - 1);
        const std::string cls = classes[c];
        // The namespace follows from the class index, so a class appears under one namespace only:
        // HashJoin has index 6, and 6 % 5 = 1 gives DB::detail::HashJoin.
        std::string frame = spaces[c % std::size(spaces)];
        frame += "::";
        frame += cls;
        frame += "::";
        frame += methods[rng.range(0, std::size(methods) - 1)];
        frame += params[rng.range(0, std::size(params) - 1)];
        frame += "#/build/src/";
        // The file name is the class name cut at its template bracket or after 12 characters,
        // whichever comes first. Allocator<false> gives Allocator; MergeTreeRangeReader has no
        // bracket, so find returns npos and the limit of 12 gives MergeTreeRan.
        frame += cls.substr(0, std::min<size_t>(cls.find('<'), 12));
        frame += ".cpp:";
        frame += std::to_string(rng.range(20, 2400));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// query_ids and query_texts are parallel: the same index in both describes one query.
struct Data {
    std::vector<std::string> hosts;
    std::vector<std::string> query_ids;
    std::vector<std::string> query_texts;
};

// Indexed by the type number of a row, so the order must match Options::type_shares and the Enum8
// declaration in the sampling header. The memory test in make_trace_body also relies on the two
// memory types coming last.
const char* const kTraceTypes[] = {"Real", "CPU", "Memory", "MemorySample"};
// Counted while the sampling body is built, before any connection thread exists, and then only
// printed by main.
uint64_t g_rows_with_query = 0;

// Rows are distinct: the innermost frame carries a line number taken from
// the row number. The first rows visit every host, query and trace type, so
// a small and a large result open the same set of files.
std::string make_trace_body(const Options& opt, const Data& data, Rng& rng) {
    const std::vector<std::string> frames = make_frames(rng);
    // Cumulative shares of the queries (rank ** -skew) and of the trace types.
    std::vector<double> query_share;
    double sum = 0;
    for (size_t q = 0; q < data.query_ids.size(); ++q)
        query_share.push_back(sum += std::pow(static_cast<double>(q + 1), -opt.query_skew));
    double type_share[4], types_sum = 0;
    for (int t = 0; t < 4; ++t) type_share[t] = types_sum += opt.type_shares[t];
    // Draws an index with probability proportional to its share, by finding the first cumulative
    // value above the roll. The roll is scaled by the last cumulative value, so shares need not
    // add up to 1. With the default type shares the bounds are about 0.3, 0.7, 0.9 and 1.0, and a
    // roll of 0.75 gives index 2, Memory. The limit on `at` keeps rounding from running past the
    // end.
    auto pick = [&](const double* cumulative, size_t n) {
        const double roll = rng.unit() * cumulative[n - 1];
        size_t at = 0;
        while (at + 1 < n && roll >= cumulative[at]) ++at;
        return static_cast<uint64_t>(at);
    };
    std::string out;
    // A generous estimate per row, which avoids repeatedly regrowing and copying a very large
    // string at the default depths.
    out.reserve(opt.rows * 600 + 256);
    out += "host_name\tquery_id\ttrace_type\ttotal_size\tsamples\tstack\n";
    out += "String\tString\tEnum8('Real' = 0, 'CPU' = 1, 'Memory' = 2, 'MemorySample' = 3)\tUInt64\tUInt64\tString\n";
    // One extra query index, equal to query_ids.size(), stands for "no query". The defaults give 3
    // * 21 * 4 = 252 combinations.
    const uint64_t combos = data.hosts.size() * (data.query_ids.size() + 1) * 4;
    for (uint64_t row = 0; row < opt.rows; ++row) {
        uint64_t host, query, type;
        // Reads the row number as mixed-radix digits, with the host changing fastest, then the
        // query, then the type. With the defaults, row 65 gives host 65 % 3 = 2, query 21 % 21 = 0
        // and type 21 / 21 = 1, CPU. These rows ignore the shares and the skew, so a type with
        // share zero still occurs here. A run with fewer rows than combinations covers only the
        // first of them.
        if (row < combos) {
            host = row % data.hosts.size();
            query = row / data.hosts.size() % (data.query_ids.size() + 1);
            type = row / data.hosts.size() / (data.query_ids.size() + 1);
        } else {
            host = rng.range(0, data.hosts.size() - 1);
            // About one sample in ten belongs to no query.
            query = rng.unit() < 0.1      ? data.query_ids.size()
                    : opt.query_skew == 0 ? rng.range(0, data.query_ids.size() - 1)
                                          : pick(query_share.data(), query_share.size());
            type = pick(type_share, 4);
        }
        const bool memory = type >= 2;
        // For Real and CPU the product of two draws favours small counts while still reaching 1 +
        // 999 * 999 / 1000 = 999. The two calls may run in either order, but swapping the factors
        // leaves the product unchanged.
        const uint64_t samples = memory ? rng.range(1, 40) : 1 + (rng.next() % 1000) * (rng.next() % 1000) / 1000;
        // Memory rows get 16 bytes to 64 MiB; Real and CPU rows carry zero and use no draw.
        const uint64_t total_size = memory ? rng.range(16, 64ULL << 20) : 0;
        append_tsv(out, data.hosts[host]);
        out += '\t';
        // The "no query" index leaves the column empty and stays out of the count.
        if (query < data.query_ids.size()) {
            append_tsv(out, data.query_ids[query]);
            ++g_rows_with_query;
        }
        out += '\t';
        out += kTraceTypes[type];
        out += '\t';
        out += std::to_string(total_size);
        out += '\t';
        out += std::to_string(samples);
        out += '\t';
        // The stack opens with a marker in place of an outermost frame: the trace type for Real
        // and CPU, or "allocate" or "free" for memory rows, about one in five being "free".
        out += memory ? (rng.unit() < 0.2 ? "free;" : "allocate;") : std::string(kTraceTypes[type]) + ";";
        // Outer frames come from small pools so that stacks share prefixes.
        const uint64_t depth = rng.range(opt.min_depth, opt.max_depth);
        for (uint64_t level = 0; level < depth; ++level) {
            // The pool widens with the level: 4 frames at level 0, 16 at level 1, 36 at level 2,
            // until it is capped at the whole list. Stacks thus agree near the root and fan out
            // towards the leaf.
            const uint64_t pool = std::min<uint64_t>(4 * (level + 1) * (level + 1), frames.size());
            // The offset of 131 per level gives the first levels separate pools: level 0 draws
            // from frames 0 to 3 and level 1 from 131 to 146. The modulo wraps deep levels back
            // into the list.
            append_tsv(out, frames[(level * 131 + rng.range(0, pool - 1)) % frames.size()]);
            out += ';';
        }
        // The innermost frame ends the stack without a semicolon. Its line number, row + 1, is
        // what keeps two rows with otherwise equal columns distinct.
        out += "DB::Exception::Exception(int)#/build/src/Common/Exception.cpp:";
        out += std::to_string(row + 1);
        out += '\n';
    }
    return out;
}

// Lists every query under every host, because the sampling rows pair any query with any host. The
// defaults give 3 * 20 = 60 rows. The columns must keep the order of the header: host, text, id.
std::string make_query_log_body(const Data& data) {
    std::string out = "host_name\tquery\tquery_id\nString\tString\tString\n";
    for (const auto& host : data.hosts) {
        for (size_t q = 0; q < data.query_ids.size(); ++q) {
            append_tsv(out, host);
            out += '\t';
            append_tsv(out, data.query_texts[q]);
            out += '\t';
            append_tsv(out, data.query_ids[q]);
            out += '\n';
        }
    }
    return out;
}

// Head and body are kept apart so that the large body is never copied.
struct Response {
    std::string head;
    std::string body;
};

// Builds the complete header block and takes over the body. A status other than 200 also gets the
// exception code header, which marks it as a server error for ClickHouse clients.
Response http_response(int status, std::string_view reason, std::string body, bool tsv) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Date: Sun, 20 Dec 2026 00:00:00 GMT\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=10\r\n";
    if (tsv) {
        out += "Content-Type: text/tab-separated-values; charset=UTF-8\r\n";
        out += "X-ClickHouse-Format: TabSeparatedWithNamesAndTypes\r\n";
    } else {
        out += "Content-Type: text/plain; charset=UTF-8\r\n";
    }
    if (status != 200) out += "X-ClickHouse-Exception-Code: 62\r\n";
    // The exact length lets a client find the end of the answer while the connection stays open.
    // It has to be taken here, before the body is moved into the result.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return {std::move(out), std::move(body)};
}

// Filled once by main and not changed afterwards, so all connection threads read the same bodies
// without a lock.
struct Responses {
    Response trace, query_log, version, flush, ok;
};

// Set before the first connection thread is started, which makes the finished responses visible to
// every thread.
const Responses* g_responses = nullptr;
Options g_options;
std::mutex g_mutex;  // stderr and dump files

// Sends everything or reports failure. One send may accept only part of the data, so the pointer
// and the remaining size move by what was taken. Each call offers at most 16 MiB, and a signal
// that interrupts it only causes a retry. An empty body, as in the FLUSH answer, succeeds without
// a call.
bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, std::min<size_t>(size, 16 << 20), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The body is sent only once the whole head has gone out.
bool send_response(int fd, const Response& response) {
    return send_all(fd, response.head.data(), response.head.size()) &&
           send_all(fd, response.body.data(), response.body.size());
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Turns "+" into a space and "%41" into "A". A percent sign without two hex digits after it is
// kept as it stands, so "100%" comes back unchanged; testing the digits first also keeps stoi from
// throwing.
std::string url_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns the decoded value of the first parameter with this name; names are compared undecoded.
// In "a=1&query=SELECT+1", the pair "a=1" is passed over and "query" gives "SELECT 1". A missing
// parameter, one without "=" and one with an empty value all give an empty string.
std::string query_param(std::string_view query_string, std::string_view name) {
    size_t pos = 0;
    while (pos <= query_string.size()) {
        size_t amp = query_string.find('&', pos);
        if (amp == std::string_view::npos) amp = query_string.size();
        const std::string_view pair = query_string.substr(pos, amp - pos);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return "";
}

// Owns one accepted socket and serves its requests one after another on a single thread, closing
// the socket when destroyed. Bytes received beyond the current request stay in buf_ for the next
// one.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }

    // Ends when the peer closes, a request cannot be read, a send fails, or the client asked for
    // the connection to be closed.
    void serve() {
        while (handle_one()) {}
    }

  private:
    // Makes sure buf_ holds at least `need` bytes; false at end of stream.
    bool fill(size_t need) {
        char chunk[1 << 16];
        // `need` is a total size counted from the start of buf_, not a number of further bytes. A
        // read may bring in more than that, and the surplus is kept.
        while (buf_.size() < need) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // Position just after the next "\r\n" at or after `from`, reading more as needed.
    bool line_end(size_t from, size_t& end) {
        for (;;) {
            // The search starts again at `from` after each read, so a "\r\n" split between two
            // reads is still found. Positions are offsets because appending may move the buffer's
            // storage.
            const size_t pos = buf_.find("\r\n", from);
            if (pos != std::string::npos) {
                end = pos + 2;
                return true;
            }
            if (!fill(buf_.size() + 1)) return false;
        }
    }

    // Reads one request, removes exactly its bytes from buf_, and answers it. It expects buf_ to
    // begin at the start of a request and returns whether the connection can carry another.
    bool handle_one() {
        size_t header_end;
        for (;;) {
            header_end = buf_.find("\r\n\r\n");
            if (header_end != std::string::npos) break;
            // Gives up on a header block that passes 1 MiB without ending. Asking for one byte
            // more than is held forces at least one further read.
            if (buf_.size() > (1 << 20) || !fill(buf_.size() + 1)) return false;
        }
        const std::string head = buf_.substr(0, header_end);
        size_t pos = header_end + 4;

        const size_t line_stop = head.find("\r\n");
        const std::string request_line = head.substr(0, line_stop);
        const size_t sp1 = request_line.find(' ');
        const size_t sp2 = request_line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        const std::string method = request_line.substr(0, sp1);
        const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);

        size_t content_length = 0;
        bool chunked = false, expect_continue = false, close_after = false;
        // Without any header lines there is no "\r\n" in head, and the loop below is skipped.
        size_t hpos = line_stop == std::string::npos ? head.size() : line_stop + 2;
        while (hpos < head.size()) {
            size_t next = head.find("\r\n", hpos);
            if (next == std::string::npos) next = head.size();
            const std::string header = head.substr(hpos, next - hpos);
            hpos = next + 2;
            const size_t colon = header.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(header.substr(0, colon));
            std::string value = header.substr(colon + 1);
            // For a value of nothing but blanks the search returns npos, and the erase clears it
            // entirely.
            value.erase(0, value.find_first_not_of(" \t"));
            const std::string lvalue = lower(value);
            if (name == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
            else if (name == "transfer-encoding") chunked = lvalue.find("chunked") != std::string::npos;
            else if (name == "expect") expect_continue = lvalue == "100-continue";
            else if (name == "connection") close_after = lvalue == "close";
        }

        std::string body;
        // A client that sent "Expect: 100-continue" may hold its body back until told to go on.
        // The interim answer is sent only if a body is due and none of it has arrived yet.
        if (expect_continue && (chunked || content_length > 0) && buf_.size() == pos) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!send_all(fd_, kContinue, sizeof kContinue - 1)) return false;
        }
        if (chunked) {
            for (;;) {
                size_t end;
                if (!line_end(pos, end)) return false;
                // Chunk sizes are hexadecimal, and parsing stops at the first other character, so
                // "1a\r\n" gives 26 and a chunk extension after ";" is ignored.
                const size_t size = std::strtoull(buf_.c_str() + pos, nullptr, 16);
                pos = end;
                if (size == 0) {
                    // Trailers up to the empty line.
                    for (;;) {
                        if (!line_end(pos, end)) return false;
                        // A line that ends two bytes after its start holds only its own "\r\n".
                        const bool empty = end == pos + 2;
                        pos = end;
                        if (empty) break;
                    }
                    break;
                }
                // The chunk's data is followed by a "\r\n" that is not part of the body: a chunk
                // of 5 bytes at offset 100 needs 107 bytes in the buffer, and the next size line
                // starts at 107.
                if (!fill(pos + size + 2)) return false;
                body.append(buf_, pos, size);
                pos += size + 2;
            }
        } else {
            if (!fill(pos + content_length)) return false;
            body = buf_.substr(pos, content_length);
            pos += content_length;
        }
        // Drops this request only, so that one already received behind it moves to offset 0 for
        // the next call. `pos` is meaningless after this.
        buf_.erase(0, pos);

        const size_t qmark = target.find('?');
        const std::string path = target.substr(0, qmark);
        const std::string query_string = qmark == std::string::npos ? "" : target.substr(qmark + 1);
        std::string statement = query_param(query_string, "query");
        // The newline keeps the last word of the parameter from running into the first word of the
        // body.
        if (!statement.empty() && !body.empty()) statement += '\n';
        statement += body;

        const Response* response = nullptr;
        // Declared outside the branches because `response` may point to it until the send is done.
        Response error;
        const char* kind = "error";
        // The first match wins and matching is case-sensitive, so a statement that names both log
        // tables gets the sampling result.
        if (statement.find("system.trace_log") != std::string::npos) {
            response = &g_responses->trace;
            kind = "trace_log";
            dump("trace_log", statement, query_string, method);
        } else if (statement.find("system.query_log") != std::string::npos) {
            response = &g_responses->query_log;
            kind = "query_log";
        } else if (statement.find("version()") != std::string::npos) {
            response = &g_responses->version;
            kind = "version";
        } else if (statement.find("FLUSH") != std::string::npos) {
            response = &g_responses->flush;
            kind = "flush";
        } else if (statement.empty() && method == "GET" && (path == "/" || path == "/ping")) {
            response = &g_responses->ok;
            kind = "ping";
        } else {
            error =
                http_response(400, "Bad Request",
                              "Code: 62. DB::Exception: the benchmark server does not know this statement\n", false);
            response = &error;
        }
        {
            // The lock covers only the log line, so a slow client does not hold up other threads
            // during the send. dump takes the same non-recursive mutex and therefore has to be
            // called before this block.
            std::lock_guard<std::mutex> lock(g_mutex);
            std::fprintf(stderr, "%s %s %s statement=%zuB response=%zuB\n", method.c_str(), path.c_str(), kind,
                         statement.size(), response->body.size());
        }
        if (!send_response(fd_, *response)) return false;
        return !close_after;
    }

    // Each call overwrites the three files, and the lock keeps them from mixing two requests. The
    // parameters are stored as received, still URL-encoded, for exact replay.
    void dump(const char* name, const std::string& statement, const std::string& params, const std::string& method) {
        if (g_options.dump_dir.empty()) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::string base = g_options.dump_dir + "/" + name;
        std::ofstream(base + ".sql", std::ios::binary) << statement;
        std::ofstream(base + ".params", std::ios::binary) << params;
        std::ofstream(base + ".method", std::ios::binary) << method;
    }

    int fd_;
    std::string buf_;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_ch_server --rows N [--hosts H] [--queries Q] [--depth MIN-MAX]\n"
                 "       [--type-shares R,C,M,S] [--query-skew X] [--seed S] [--port P] [--version V]\n"
                 "       [--dump-dir DIR]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options& opt = g_options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value, so an argument without a successor is an error.
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (arg == "--rows") opt.rows = std::strtoull(value, nullptr, 10);
        else if (arg == "--hosts") opt.hosts = std::strtoull(value, nullptr, 10);
        else if (arg == "--queries") opt.queries = std::strtoull(value, nullptr, 10);
        else if (arg == "--depth") {
            char* end = nullptr;
            opt.min_depth = std::strtoull(value, &end, 10);
            // For "3-9", parsing stops at the dash, and the maximum is read from the character
            // after it.
            if (*end != '-') usage();
            opt.max_depth = std::strtoull(end + 1, nullptr, 10);
        } else if (arg == "--type-shares") {
            double* s = opt.type_shares;
            if (std::sscanf(value, "%lf,%lf,%lf,%lf", &s[0], &s[1], &s[2], &s[3]) != 4) usage();
        } else if (arg == "--query-skew") opt.query_skew = std::strtod(value, nullptr);
        else if (arg == "--seed") opt.seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--port") opt.port = std::atoi(value);
        else if (arg == "--version") opt.version = value;
        else if (arg == "--dump-dir") opt.dump_dir = value;
        else usage();
    }
    // Zero hosts or queries would make the generators divide by zero or draw from an empty range,
    // and range() needs an ordered depth.
    if (opt.hosts == 0 || opt.queries == 0 || opt.min_depth > opt.max_depth) usage();
    if (opt.type_shares[0] + opt.type_shares[1] + opt.type_shares[2] + opt.type_shares[3] <= 0) usage();

    // One generator supplies the query ids, then the frames, then the rows, so equal options and
    // seed repeat the same bodies.
    Rng rng(opt.seed);
    Data data;
    for (uint64_t h = 0; h < opt.hosts; ++h) data.hosts.push_back("ch-bench-" + std::to_string(h + 1));
    static const char* const tables[] = {"events", "sessions", "page_views", "orders", "metrics_1m"};
    for (uint64_t q = 0; q < opt.queries; ++q) {
        data.query_ids.push_back(make_uuid(rng));
        const char* table = tables[q % std::size(tables)];
        // The day count makes every text distinct although the five table names repeat: index 7
        // reads page_views with today() - 8.
        data.query_texts.push_back("SELECT toStartOfHour(event_time) AS h, count(), uniqExact(user_id) FROM " +
                                   std::string(table) + " WHERE event_date >= today() - " + std::to_string(q + 1) +
                                   " GROUP BY h ORDER BY h");
    }

    static Responses responses;
    // This call also counts g_rows_with_query, so it has to come before the summary is printed.
    responses.trace = http_response(200, "OK", make_trace_body(opt, data, rng), true);
    responses.query_log = http_response(200, "OK", make_query_log_body(data), true);
    responses.version = http_response(200, "OK", "version\nString\n" + opt.version + "\n", true);
    responses.flush = http_response(200, "OK", "", false);
    responses.ok = http_response(200, "OK", "Ok.\n", false);
    g_responses = &responses;

    ::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("socket");
        return 1;
    }
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Listens on the loopback interface only, so clients must run on the same machine.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    // Reads the bound address back, since with port 0 the real number is known only after bind.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("rows %llu with_query %llu bytes %zu\n", static_cast<unsigned long long>(opt.rows),
                static_cast<unsigned long long>(g_rows_with_query), responses.trace.body.size());
    std::printf("port %d\n", ntohs(addr.sin_port));
    // Standard output is buffered when it goes to a pipe; without the flush, a script waiting for
    // the port line would hang. The socket is already listening, so the script may connect at
    // once.
    std::fflush(stdout);
    std::fprintf(stderr, "sampling result: %llu rows, %zu bytes\n", static_cast<unsigned long long>(opt.rows),
                 responses.trace.body.size());

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that left before being accepted says nothing about
            // the listener, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The temporary Connection lives until serve returns and then closes the socket, so the
        // detached thread cleans up after itself.
        std::thread([fd] { Connection(fd).serve(); }).detach();
    }
}
