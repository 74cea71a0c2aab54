// The HTTP(S) side of the emulated server: one thread accepting, one thread
// per connection, keep-alive, chunked or sized bodies, faults.
#include "support/emulated_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace embertest {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only; a text of nothing else becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Returns -1 for anything that is not a hex digit, which urlDecode uses to tell a real escape from
// a plain percent sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query string's name or value. An escape that is cut short or not hexadecimal stays as
// written, so "%41%zz" gives "A%zz".
std::string urlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns an empty string for input that is not valid base64, the same result as for empty input,
// so the caller sees empty credentials in both cases.
std::string base64Decode(const std::string& in) {
    // Every four characters decode to at most three bytes; the extra group and byte leave room for
    // rounding.
    std::string out((in.size() / 4 + 1) * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return "";
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock counts padding as zero bytes.
    size_t pad = 0;
    // For "dTo=" the decoder reports three bytes, and the single padding sign brings that down to
    // the two of "u:".
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    out.resize(out.size() - std::min(pad, out.size()));
    return out;
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window size of 15 asks zlib for a gzip header and trailer instead of its
    // own format.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer is sized by deflateBound, so a single call with Z_FINISH can compress everything
    // without a loop.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// One connection's byte stream, plain or TLS. It does not own the descriptor or the SSL object;
// serve() releases both. Bytes read past the current line or body stay in the buffer for the next
// read, so requests sent back to back are not lost.
struct Socket {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in;  // bytes read but not consumed

    // 0 on end of stream, -1 on error.
    ssize_t readSome(char* buf, size_t n) {
        if (ssl) {
            // A clean TLS close by the peer maps to 0, like the end of a plain stream; any other
            // failure becomes -1.
            int r = SSL_read(ssl, buf, static_cast<int>(n));
            return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        while (true) {
            ssize_t r = ::recv(fd, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    // Repeats until everything is sent, since one call may take only part of the data.
    // MSG_NOSIGNAL covers plain sockets; for TLS writes the constructor ignores SIGPIPE.
    bool writeAll(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            if (ssl) {
                int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
                if (r <= 0) return false;
                off += static_cast<size_t>(r);
            } else {
                ssize_t r = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                off += static_cast<size_t>(r);
            }
        }
        return true;
    }
    // End of stream and error both give false; callers treat either as the end of the connection.
    bool fill() {
        char buf[16384];
        ssize_t r = readSome(buf, sizeof buf);
        if (r <= 0) return false;
        in.append(buf, static_cast<size_t>(r));
        return true;
    }
    // A line ending in CRLF (or LF); false when the peer closed first.
    bool readLine(std::string& line, size_t limit) {
        while (true) {
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                line = in.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                in.erase(0, nl + 1);
                return true;
            }
            // The limit is tested only while no newline has arrived, so a line can exceed it by
            // what the last read brought in.
            if (in.size() > limit || !fill()) return false;
        }
    }
    // Appends to the output instead of replacing it, which lets the chunks of a body build up in
    // one string.
    bool readExact(std::string& out, size_t n) {
        while (in.size() < n)
            if (!fill()) return false;
        out.append(in, 0, n);
        in.erase(0, n);
        return true;
    }
};

// 64 KiB, applied to a single line and also to the sum of a request's header lines.
constexpr size_t kMaxHeaderBytes = 1 << 16;
// 256 MiB, checked against the announced length before the bytes are read.
constexpr size_t kMaxBodyBytes = size_t(256) << 20;

}  // namespace

// Shared state of the accept thread, the connection threads and the public methods. The mutex
// guards the fixture pointer, the stop flag, the recorded requests, faults, credentials, the
// counter and the connection list. The TLS context, listening socket and port are set before the
// accept thread starts and stay unchanged until the destructor.
struct EmulatedServer::Impl {
    std::shared_ptr<const Fixture> fixture;
    std::optional<TlsOptions> tls;
    SSL_CTX* ctx = nullptr;
    int listenFd = -1;
    int port = 0;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    std::vector<Fault> faults;
    std::optional<std::pair<std::string, std::string>> credentials;
    int accepted = 0;

    struct Conn {
        std::thread thread;
        int fd;
        std::atomic<bool> done{false};
    };
    // A list, because each connection thread holds a reference to its own element, which must not
    // move when others are added or erased.
    std::list<Conn> conns;
    std::thread acceptThread;

    // Sleeps up to ms; false when the server is stopping.
    bool sleepFor(int ms) {
        std::unique_lock lk(mu);
        // wait_for returns the value of the condition, so stop() ends the sleep early and the
        // result becomes false.
        return !cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
    bool isStopping() {
        std::lock_guard lk(mu);
        return stopping;
    }

    // Runs until stop() shuts down the listening socket, which wakes a blocked accept. The flag is
    // read under the lock after each accept, so a connection that slips in during the stop is
    // closed and not served.
    void acceptLoop() {
        while (true) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lk(mu);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) {
                // These errors concern one attempt or a passing shortage of descriptors, so the
                // loop tries again; other errors end it.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++accepted;
            // Reap finished connection threads so long test programs stay lean.
            for (auto it = conns.begin(); it != conns.end();) {
                // A thread sets done as its last act, after finishSocket() has released the mutex.
                // Joining it here while holding that mutex therefore cannot deadlock.
                if (it->done) {
                    it->thread.join();
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            Conn& c = conns.emplace_back();
            // The descriptor is stored before the thread starts, since the thread reads it. The
            // lock is still held, so stop() finds either no entry or a complete one.
            c.fd = fd;
            c.thread = std::thread([this, &c] {
                serve(c.fd);
                c.done = true;
            });
        }
    }

    // Handles one connection from handshake to close, answering requests in turn until
    // handleRequest() returns false or the server stops.
    void serve(int fd) {
        Socket s;
        s.fd = fd;
        if (ctx) {
            s.ssl = SSL_new(ctx);
            SSL_set_fd(s.ssl, fd);
            // Fails, for example, when a client certificate is required and none is sent.
            // OpenSSL's error queue belongs to the thread and is emptied before leaving.
            if (SSL_accept(s.ssl) != 1) {
                ERR_clear_error();
                SSL_free(s.ssl);
                finishSocket(fd);
                return;
            }
        }
        while (!isStopping()) {
            if (!handleRequest(s)) break;
        }
        if (s.ssl) {
            // Tells the peer that the stream ended on purpose; this has to happen before the
            // socket is closed.
            SSL_shutdown(s.ssl);
            SSL_free(s.ssl);
        }
        ERR_clear_error();
        finishSocket(fd);
    }

    // Closes the socket and forgets its number under one lock. stop() shuts down the stored
    // descriptors under the same lock, so it cannot hit a number that the system has already given
    // to another socket.
    void finishSocket(int fd) {
        std::lock_guard lk(mu);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        for (auto& c : conns)
            if (c.fd == fd) c.fd = -1;
    }

    // Builds the status line, the headers in the given order, and the blank line that ends them.
    static std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
        return h + "\r\n";
    }

    static std::string chunk(const std::string& data) {
        // A chunk of size zero would end the body, so empty data yields nothing at all.
        if (data.empty()) return "";
        char size[32];
        // The size is written in hex: 26 bytes of data start with "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    }

    // Sends a plain (non-result) response with a length. Returns keep-alive.
    bool sendSimple(Socket& s, int status, const std::string& body, bool keepAlive,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.push_back({"Content-Length", std::to_string(body.size())});
        extra.push_back({"Connection", keepAlive ? "Keep-Alive" : "Close"});
        if (keepAlive) extra.push_back({"Keep-Alive", "timeout=10"});
        // A failed write also ends the connection, whatever the caller asked for.
        return s.writeAll(head(status, extra) + body) && keepAlive;
    }

    bool sendError(Socket& s, int status, int code, const std::string& message, bool keepAlive) {
        return sendSimple(
            s, status, emu::errorBody(code, message, fixtureVersion()), keepAlive,
            {{"Content-Type", "text/plain; charset=UTF-8"}, {"X-ClickHouse-Exception-Code", std::to_string(code)}});
    }

    // Takes the mutex itself, so neither this nor sendError() may be called while holding it;
    // std::mutex is not recursive.
    std::string fixtureVersion() {
        std::lock_guard lk(mu);
        return fixture->version;
    }

    // Reads one request and answers it; false ends the connection.
    bool handleRequest(Socket& s) {
        std::string requestLine;
        if (!s.readLine(requestLine, kMaxHeaderBytes)) return false;
        if (requestLine.empty()) return true;  // stray CRLF between requests
        RecordedRequest rec;
        {
            // Splits at the first and the last space, so blanks inside the target survive. For
            // "GET / HTTP/1.1" these are at 3 and 5, leaving "/"; a line with only one space has
            // no version and is refused.
            size_t a = requestLine.find(' ');
            size_t b = requestLine.rfind(' ');
            if (a == std::string::npos || b == a) return sendSimple(s, 400, "Bad request line\n", false);
            rec.method = requestLine.substr(0, a);
            rec.target = requestLine.substr(a + 1, b - a - 1);
        }
        std::string version = requestLine.substr(requestLine.rfind(' ') + 1);
        size_t headerBytes = 0;
        while (true) {
            std::string line;
            if (!s.readLine(line, kMaxHeaderBytes)) return false;
            if (line.empty()) break;
            headerBytes += line.size();
            // Answers sent before the request is fully read close the connection; otherwise its
            // remaining bytes would be parsed as the next request.
            if (headerBytes > kMaxHeaderBytes) return sendSimple(s, 400, "Headers too large\n", false);
            size_t colon = line.find(':');
            if (colon == std::string::npos) return sendSimple(s, 400, "Bad header\n", false);
            std::string name = lower(trim(line.substr(0, colon)));
            std::string value = trim(line.substr(colon + 1));
            // Names are stored in lower case, so lookups must use lower case as well. A repeated
            // header is joined to the first with a comma.
            auto [it, fresh] = rec.headers.emplace(name, value);
            if (!fresh) it->second += ", " + value;
        }
        std::string connHeader = lower(rec.headers.count("connection") ? rec.headers["connection"] : "");
        // HTTP/1.1 connections stay open unless the client says close; any other version stays
        // open only on an explicit keep-alive.
        bool keepAlive = version == "HTTP/1.1" ? connHeader.find("close") == std::string::npos
                                               : connHeader.find("keep-alive") != std::string::npos;

        if (lower(rec.headers["expect"]) == "100-continue") {
            // A client that sent this header may hold its body back until it gets the interim
            // answer, so it must go out before the body is read.
            if (!s.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
        }
        if (lower(rec.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
            while (true) {
                std::string sizeLine;
                if (!s.readLine(sizeLine, 1024)) return false;
                size_t n = 0;
                try {
                    // The size is hexadecimal, and anything after a semicolon is a chunk
                    // extension, which is dropped.
                    n = std::stoul(sizeLine.substr(0, sizeLine.find(';')), nullptr, 16);
                } catch (const std::exception&) {
                    return sendSimple(s, 400, "Bad chunk size\n", false);
                }
                if (rec.body.size() + n > kMaxBodyBytes) return sendSimple(s, 413, "Body too large\n", false);
                if (n == 0) {
                    std::string trailer;
                    // Consumes optional trailer lines up to the blank one, so that the next
                    // request starts at a clean boundary.
                    do {
                        if (!s.readLine(trailer, kMaxHeaderBytes)) return false;
                    } while (!trailer.empty());
                    break;
                }
                std::string crlf;
                // Each chunk's data is followed by its own line end; anything else in that place
                // means the framing is broken.
                if (!s.readExact(rec.body, n) || !s.readLine(crlf, 2) || !crlf.empty()) return false;
            }
        } else if (rec.headers.count("content-length")) {
            size_t n = 0;
            try {
                n = std::stoul(rec.headers["content-length"]);
            } catch (const std::exception&) {
                return sendSimple(s, 400, "Bad Content-Length\n", false);
            }
            if (n > kMaxBodyBytes) return sendSimple(s, 413, "Body too large\n", false);
            if (!s.readExact(rec.body, n)) return false;
        }

        size_t q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        if (q != std::string::npos) {
            std::string query = rec.target.substr(q + 1);
            size_t start = 0;
            // Splits at "&" and skips empty parts. "a=1&b" gives a as "1" and b as an empty
            // string; when a name repeats, the last value stays. The loop ends because start moves
            // past the size after the final part.
            while (start <= query.size()) {
                size_t end = query.find('&', start);
                if (end == std::string::npos) end = query.size();
                std::string pair = query.substr(start, end - start);
                if (!pair.empty()) {
                    size_t eq = pair.find('=');
                    rec.params[urlDecode(pair.substr(0, eq))] =
                        eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1));
                }
                start = end + 1;
            }
        }
        rec.authorization = rec.headers.count("authorization") ? rec.headers["authorization"] : "";
        // The scheme name is compared without regard to case; other schemes leave user and
        // password empty, though the raw header is still recorded.
        if (lower(rec.authorization.substr(0, 6)) == "basic ") {
            std::string decoded = base64Decode(trim(rec.authorization.substr(6)));
            // Splits at the first colon, so a password may contain colons. Without one, the whole
            // text is the user.
            size_t colon = decoded.find(':');
            rec.user = decoded.substr(0, colon);
            if (colon != std::string::npos) rec.password = decoded.substr(colon + 1);
        }
        if (rec.params.count("query")) {
            // A statement in the URL is joined with the body by a newline, so a query can come in
            // the URL and its data in the body.
            rec.statement = rec.params["query"];
            if (!rec.body.empty()) rec.statement += "\n" + rec.body;
        } else {
            rec.statement = rec.body;
        }

        std::shared_ptr<const Fixture> snapshot;
        std::optional<Fault> fault;
        bool authOk = true;
        {
            std::lock_guard lk(mu);
            // Recorded once fully read and before any answer is chosen, so pings and refused
            // requests are listed too.
            recorded.push_back(rec);
            // Without required credentials every request passes. With them, the header itself has
            // to be present as well as matching.
            if (credentials)
                authOk =
                    rec.user == credentials->first && rec.password == credentials->second && !rec.authorization.empty();
            snapshot = fixture;  // requests in flight keep the data they started with
        }

        // Like the real server: a GET of "/" without any URL parameters is a
        // health check whatever its body says.
        bool isPing = (rec.path == "/" && rec.target.find('?') == std::string::npos) || rec.path == "/ping";
        if (rec.method != "GET" && rec.method != "POST" && rec.method != "HEAD")
            return sendSimple(s, 405, "Method not allowed\n", keepAlive);
        // Answered before the credentials are looked at, so a health check works without them. A
        // POST to "/" without parameters goes on as a statement.
        if (isPing && rec.method != "POST")
            return sendSimple(s, 200, rec.method == "HEAD" ? "" : "Ok.\n", keepAlive,
                              {{"Content-Type", "text/html; charset=UTF-8"}});
        if (rec.path != "/") return sendError(s, 404, 0, "There is no handle " + rec.path, keepAlive);
        if (!authOk) {
            // A request that names no user is reported under the name default.
            std::string who = rec.user.empty() ? "default" : rec.user;
            return sendError(s, 401, 516,
                             who + ": Authentication failed: password is incorrect or there is no user with such name",
                             keepAlive);
        }
        if (rec.params.count("database")) {
            const std::string& db = rec.params["database"];
            if (db != "default" && db != "system")
                return sendError(s, 404, 81, "Database " + db + " doesn't exist", keepAlive);
        }

        {
            // Picks the first fault, in the order added, whose text occurs in the statement; an
            // empty text matches every statement. Requests answered earlier, such as pings or
            // failed logins, do not use one up.
            std::lock_guard lk(mu);
            for (auto it = faults.begin(); it != faults.end(); ++it) {
                if (it->times == 0 || rec.statement.find(it->match) == std::string::npos) continue;
                fault = *it;
                // The fault has already been copied, so its entry can go. A positive count runs
                // down and the entry is erased at zero; a negative one stays for good. Erasing
                // invalidates the iterator, so the loop has to end here.
                if (it->times > 0 && --it->times == 0) faults.erase(it);
                break;
            }
        }
        const auto progressParam = rec.params.find("send_progress_in_http_headers");
        // Progress headers need the parameter set to 1 and a method other than POST.
        const bool progress = progressParam != rec.params.end() && progressParam->second == "1" && rec.method != "POST";
        // A Status fault with a delay fails once the progress headers have
        // gone, when they are asked for.
        const bool lateFailure = fault && fault->kind == Fault::Kind::Status && fault->delayMs > 0 && progress;
        if (fault && fault->kind == Fault::Kind::Status && !lateFailure)
            return sendError(s, fault->status, fault->code, fault->message, keepAlive);
        // The mere presence of such a parameter fails the request, whatever its value.
        for (const std::string& name : snapshot->refusedSettings)
            if (rec.params.count(name)) return sendError(s, 400, 115, "Unknown setting " + name, keepAlive);
        // Like the server with send_progress_in_http_headers: the status line
        // goes first, then a progress header every 100 ms while the query
        // runs, then the remaining headers.
        bool statusSent = false;
        const bool flood = fault && fault->kind == Fault::Kind::ProgressFlood && progress;
        if (fault && (fault->kind == Fault::Kind::Delay || lateFailure || flood)) {
            if (progress) {
                if (!s.writeAll("HTTP/1.1 200 OK\r\n")) return false;
                statusSent = true;
                // Each seeded sample stands for 1000 rows, which gives the progress figures
                // something to count up to.
                const uint64_t total = snapshot->traceLog.size() * 1000;
                int64_t intervalMs = 100;
                if (auto it = rec.params.find("http_headers_progress_interval_ms"); it != rec.params.end())
                    intervalMs = std::max<int64_t>(1, std::atoll(it->second.c_str()));
                // The reported time may be longer than the real one. With emulatedMs 5000, delayMs
                // 200 and an interval of 100 there are 50 headers, 4 ms apart, and the last one
                // reports 5 seconds elapsed.
                const int64_t spanMs = std::max<int64_t>(fault->emulatedMs, fault->delayMs);
                const int64_t steps = std::max<int64_t>(1, spanMs / intervalMs);
                size_t sent = 0;
                for (int64_t i = 1; flood ? sent < fault->afterBytes : i <= steps; ++i) {
                    // The delay spread over the headers, however many.
                    const int64_t pause = fault->delayMs * i / steps - fault->delayMs * (i - 1) / steps;
                    if (!flood && !sleepFor(static_cast<int>(pause))) return false;
                    // Rows read grow evenly and reach the total at the last step; a flood reports
                    // the total from its first header.
                    const uint64_t read =
                        flood ? total : total * static_cast<uint64_t>(i) / static_cast<uint64_t>(steps);
                    const std::string header =
                        "X-ClickHouse-Progress: {\"read_rows\":\"" + std::to_string(read) + "\",\"read_bytes\":\"" +
                        std::to_string(read * 64) +
                        "\",\"written_rows\":\"0\",\"written_bytes\":\"0\",\"total_rows_to_read\":\"" +
                        std::to_string(total) + "\",\"result_rows\":\"0\",\"result_bytes\":\"0\",\"elapsed_ns\":\"" +
                        std::to_string((flood ? 1 : i) * intervalMs * 1000000) +
                        "\",\"memory_usage\":\"4294967296\",\"peak_memory_usage\":\"8589934592\"}\r\n";
                    if (!s.writeAll(header)) return false;
                    sent += header.size();
                }
            } else if (!sleepFor(fault->delayMs)) {
                return false;
            }
        }

        std::string defaultFormat = rec.params.count("default_format") ? rec.params["default_format"] : "";
        // Runs on the snapshot taken earlier, so a setFixture() call during the delay does not
        // affect this request.
        emu::Answer answer = emu::execute(*snapshot, rec.statement, rec.method != "POST", defaultFormat);
        // The fault's error replaces whatever the statement produced.
        if (lateFailure) {
            answer.httpStatus = fault->status;
            answer.code = fault->code;
            answer.message = fault->message;
        }
        if (answer.httpStatus != 200 && statusSent) {
            // Too late for the status: the failure shows in the headers.
            const std::string body = emu::errorBody(answer.code, answer.message, snapshot->version);
            // No length is sent, so only closing the connection marks the end of the body; hence
            // the result is false even when the write succeeds.
            return s.writeAll("X-ClickHouse-Exception-Code: " + std::to_string(answer.code) +
                              "\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: Close\r\n\r\n" + body) &&
                   false;
        }
        if (answer.httpStatus != 200) return sendError(s, answer.httpStatus, answer.code, answer.message, keepAlive);

        // Only the body is swapped; the headers still describe the real answer.
        std::string body = fault && fault->kind == Fault::Kind::ReplaceBody ? fault->message : answer.body;
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "text/tab-separated-values; charset=UTF-8"},
            {"X-ClickHouse-Server-Display-Name", snapshot->hostName},
            {"X-ClickHouse-Format", answer.format},
            {"X-ClickHouse-Timezone", "UTC"},
            {"Transfer-Encoding", "chunked"},
            {"Connection", keepAlive ? "Keep-Alive" : "Close"},
        };
        if (keepAlive) headers.push_back({"Keep-Alive", "timeout=10"});
        if (rec.params.count("query_id")) headers.push_back({"X-ClickHouse-Query-Id", rec.params["query_id"]});
        std::string acceptEncoding = lower(rec.headers["accept-encoding"]);
        // Compression needs both the URL parameter and the client's header. It comes before the
        // faults below, so a cut at afterBytes counts compressed bytes.
        if (rec.params["enable_http_compression"] == "1" && acceptEncoding.find("gzip") != std::string::npos) {
            body = gzip(body);
            headers.push_back({"Content-Encoding", "gzip"});
        }
        std::string headText = head(200, headers);
        // The status line went out ahead of the progress headers, so it is cut from the front
        // together with its line end, and the remaining headers follow on.
        if (statusSent) headText.erase(0, headText.find("\r\n") + 2);
        if (!s.writeAll(headText)) return false;
        if (rec.method == "HEAD") return keepAlive;  // headers only

        if (fault && (fault->kind == Fault::Kind::CloseMidResult || fault->kind == Fault::Kind::Stall)) {
            // Sends part of the body without the closing zero chunk, so the client can tell that
            // the result is incomplete. CloseMidResult then hangs up at once, while Stall keeps
            // the connection open and silent.
            s.writeAll(chunk(body.substr(0, std::min(fault->afterBytes, body.size()))));
            if (fault->kind == Fault::Kind::Stall) waitForPeerToLeave(s);
            return false;
        }
        // The response stays well formed with status 200, so the error shows only in the text at
        // the end of the result.
        if (fault && fault->kind == Fault::Kind::AppendException)
            body +=
                "Code: " + std::to_string(fault->code) + ", e.displayText() = DB::Exception: " + fault->message + "\n";
        // The zero chunk ends the body, which lets the client reuse the connection.
        return s.writeAll(chunk(body) + "0\r\n\r\n") && keepAlive;
    }

    // Holds a stalled connection until the client closes its side or the server stops.
    void waitForPeerToLeave(Socket& s) {
        while (!isStopping()) {
            pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
            // Wakes every 50 ms to look at the stop flag; a timeout or an interrupted call just
            // goes round again.
            int r = ::poll(&p, 1, 50);
            if (r < 0 && errno != EINTR) return;
            if (r > 0) {
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
                // Data that still arrives is read and dropped, since unread data would make poll
                // return at once every time.
                char buf[4096];
                if (s.readSome(buf, sizeof buf) <= 0) return;
            }
        }
    }
};

// Prepares TLS, binds the socket and starts the accept thread last, when all that the thread reads
// is in place. It throws std::runtime_error when the TLS files cannot be loaded or the port cannot
// be opened.
EmulatedServer::EmulatedServer(Fixture f, std::optional<TlsOptions> tls, int port) : impl_(std::make_unique<Impl>()) {
    // Writes to a vanished client must fail, not kill the test program.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->fixture = std::make_shared<const Fixture>(std::move(f));
    impl_->tls = std::move(tls);
    if (impl_->tls) {
        const auto& t = *impl_->tls;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // Also checks that the key belongs to the certificate, so a mismatched pair fails here and
        // not at the first handshake.
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, t.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, t.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            if (ctx) SSL_CTX_free(ctx);
            ERR_clear_error();
            throw std::runtime_error("emulated server: cannot load TLS certificate " + t.certFile);
        }
        if (!t.clientCaFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, t.clientCaFile.c_str(), nullptr) != 1) {
                SSL_CTX_free(ctx);
                ERR_clear_error();
                throw std::runtime_error("emulated server: cannot load client CA " + t.clientCaFile);
            }
            // With a client CA set, a client without a certificate signed by it fails the
            // handshake, so none of its requests are recorded.
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        impl_->ctx = ctx;
    }

    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0) throw std::runtime_error("emulated server: socket failed");
    // Lets a fixed port be bound again while connections of an earlier server on it are still
    // winding down.
    int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Listens on the loopback address only, so other machines cannot reach it.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 128) != 0)
        throw std::runtime_error(std::string("emulated server: bind/listen failed: ") + std::strerror(errno));
    // With port 0 the system picks a free one; reading the address back tells which.
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

// Wakes every thread that may be blocked: shutting down the listener ends accept, shutting down
// the connections ends reads and writes, and the notification ends sleeps and wait(). It only
// signals; the destructor joins the threads and closes the listener. Repeated calls do nothing.
void EmulatedServer::stop() {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    for (auto& c : impl_->conns)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    impl_->cv.notify_all();
}

// Blocks until another thread calls stop(); returns at once when that has already happened.
void EmulatedServer::wait() {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->stopping; });
}

// The accept thread is joined first, so that no new connections can appear while the existing ones
// are collected.
EmulatedServer::~EmulatedServer() {
    stop();
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    std::list<Impl::Conn> conns;
    {
        std::lock_guard lk(impl_->mu);
        // The list is moved out so that the joins run without the mutex, which connection threads
        // still need in finishSocket(); joining under it would deadlock. Splicing leaves the
        // elements where they are, so the threads' references stay valid.
        conns.splice(conns.end(), impl_->conns);
    }
    for (auto& c : conns)
        if (c.thread.joinable()) c.thread.join();
    ::close(impl_->listenFd);
    // Freed only after all connection threads have ended, since they create their sessions from
    // it.
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

int EmulatedServer::port() const { return impl_->port; }

std::string EmulatedServer::hostPort() const {
    // With TLS the host is given by name, so that a client checks the certificate against
    // localhost.
    return (impl_->tls ? "localhost:" : "127.0.0.1:") + std::to_string(impl_->port);
}

std::string EmulatedServer::url() const { return (impl_->tls ? "https://" : "http://") + hostPort() + "/"; }

// Returns a copy made under the lock, so the caller can inspect it while further requests come in.
std::vector<RecordedRequest> EmulatedServer::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->recorded;
}

void EmulatedServer::clearRequests() {
    std::lock_guard lk(impl_->mu);
    impl_->recorded.clear();
}

// Goes to the end of the list, so faults added earlier are tried first.
void EmulatedServer::addFault(Fault fault) {
    std::lock_guard lk(impl_->mu);
    impl_->faults.push_back(std::move(fault));
}

void EmulatedServer::clearFaults() {
    std::lock_guard lk(impl_->mu);
    impl_->faults.clear();
}

// Applies to requests checked from now on, open connections included; a second call replaces the
// pair.
void EmulatedServer::requireCredentials(std::string user, std::string password) {
    std::lock_guard lk(impl_->mu);
    impl_->credentials = std::make_pair(std::move(user), std::move(password));
}

void EmulatedServer::setFixture(Fixture f) {
    // Built before taking the lock, which then covers only the swap of the pointer. Requests in
    // flight hold the old data until they finish.
    auto fresh = std::make_shared<const Fixture>(std::move(f));
    std::lock_guard lk(impl_->mu);
    impl_->fixture = std::move(fresh);
}

// Counts connections, not requests, so a client that reuses its connection adds only one. Failed
// TLS handshakes are included, as counting comes first.
int EmulatedServer::connectionsAccepted() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accepted;
}

}  // namespace embertest
