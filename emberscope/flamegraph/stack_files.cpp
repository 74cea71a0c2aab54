#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cli/log.h"
#include "flamegraph/paths.h"
#include "flamegraph/stack_files.h"

namespace ember {

namespace {

// Pending bytes of all open files together; each file also goes out once it
// holds 64 KiB, the write size past which larger writes gain nothing.
constexpr size_t kBufferBudget = 4 * 1024 * 1024;
constexpr size_t kFlushAt = 64 * 1024;

void appendDecimal(std::string& out, uint64_t value) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, res.ptr);
}

void appendJsonEscaped(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    size_t plainFrom = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
}

// Writes the pending blocks in order and hands them back to the pool. A
// failure is fatal, unless `quiet` (a best effort while another failure ends
// the run, so that one is reported).
void flushBlocks(const std::string& path, StackFile& file, bool quiet = false) {
    if (file.blocks.empty()) return;
    constexpr size_t kMaxIov = 64;
    struct iovec iov[kMaxIov];
    size_t next = 0;
    bool failed = false;
    while (!failed && next < file.blocks.size()) {
        size_t n = 0;
        for (; n < kMaxIov && next + n < file.blocks.size(); ++n) {
            const bool last = next + n + 1 == file.blocks.size();
            iov[n].iov_base = file.blocks[next + n];
            iov[n].iov_len = last ? file.tailBytes : BufferPool::kBlockSize;
        }
        size_t first = 0;
        while (!failed && first < n) {
            ssize_t written = ::writev(file.fd, iov + first, static_cast<int>(n - first));
            if (written < 0) {
                if (errno == EINTR) continue;
                if (quiet) {
                    failed = true;
                    break;
                }
                logFatal().withStack().err("write " + path + ": " + std::strerror(errno)).msg("");
            }
            // Skip what went out; a short write leaves part of one block.
            auto left = static_cast<size_t>(written);
            while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (first < n) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        next += n;
    }
    for (char* block : file.blocks) file.pool->give(block);
    file.blocks.clear();
    file.tailBytes = 0;
}

}  // namespace

void flushPendingQuietly(StackFiles& files) {
    for (auto& [openPath, open] : files)
        if (open.fd >= 0) flushBlocks(openPath, open, true);
}

namespace {

// The pool is used up: a file holding well more than the average share goes
// out, which keeps writes large. The search starts where the last one ended,
// so it stays short however many files are open; failing that, the largest.
void flushLarge(StackFiles& files) {
    const size_t count = files.opened.size();
    if (count == 0) return;
    const size_t average = files.pool->blockCount() / count;
    const size_t wanted = average + average / 2 + 1;
    StackFiles::iterator largest = files.end();
    size_t most = 0;
    for (size_t probe = 0; probe < count; ++probe) {
        size_t index = (files.flushCursor + probe) % count;
        StackFiles::iterator it = files.opened[index];
        size_t blocks = it->second.blocks.size();
        if (blocks >= wanted) {
            files.flushCursor = index + 1;
            flushBlocks(it->first, it->second);
            return;
        }
        if (blocks > most) {
            most = blocks;
            largest = it;
        }
    }
    if (largest != files.end()) flushBlocks(largest->first, largest->second);
}

void appendPending(StackFiles& files, const std::string& path, StackFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        if (file.blocks.empty() || file.tailBytes == BufferPool::kBlockSize) {
            char* block = files.pool->take();
            if (!block) {
                flushLarge(files);
                block = files.pool->take();
            }
            file.blocks.push_back(block);
            file.tailBytes = 0;
        }
        size_t room = BufferPool::kBlockSize - file.tailBytes;
        size_t n = bytes.size() < room ? bytes.size() : room;
        std::memcpy(file.blocks.back() + file.tailBytes, bytes.data(), n);
        file.tailBytes += n;
        bytes.remove_prefix(n);
    }
    if (file.pendingBytes() >= kFlushAt) flushBlocks(path, file);
}

void buildKey(std::string& key, const std::string& host, const std::string& queryId, const std::string& traceType) {
    // Length-prefixed, so that no choice of names can make two keys equal.
    key.clear();
    for (const std::string* part : {&host, &queryId, &traceType}) {
        uint64_t size = part->size();
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key += *part;
    }
}

StackFiles::iterator openStackFile(const Settings& settings, StackFiles& files, const std::string& hostName,
                                   const std::string& queryId, const std::string& traceType) {
    const std::string path =
        stackFilePath(settings, hostName, queryId, traceType, files.json ? ".json" : ".txt");
    auto found = files.find(path);
    if (found != files.end()) return found;  // two raw names that map to one path share the file

    const std::string hostDir = joinPath({settings.text("output-dir"), safeHostName(hostName)});
    std::string error;
    int fd = -1;
    if (auto err = makeDirs(hostDir))
        error = *err;
    else
        fd = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666, error);
    if (fd < 0) {
        // The run's fatal-exit hook writes out what earlier rows left in the
        // buffers.
        logFatal().withStack().str("stackFile", path).err(error).msg("");
    }

    StackFile file;
    file.fd = fd;
    file.hostName = hostName;
    file.queryId = queryId;
    file.traceType = traceType;
    file.pool = files.pool.get();
    auto entry = files.emplace(path, std::move(file)).first;
    files.opened.push_back(entry);
    if (files.json) appendPending(files, entry->first, entry->second, "[\n");
    return entry;
}

}  // namespace

void appendFoldedLine(std::string& out, std::string_view stack, uint64_t value) {
    out += stack;
    out += ' ';
    appendDecimal(out, value);
    out += '\n';
}

void appendJsonLine(std::string& out, std::string_view stack, uint64_t value) {
    out += " {\"stack\":\"";
    appendJsonEscaped(out, stack);
    out += "\", \"Value\": ";
    appendDecimal(out, value);
    out += "},\n";
}

void writeStackLine(const Settings& settings, StackFiles& files, const std::string& hostName,
                    const std::string& queryId, const std::string& stack, const std::string& traceType,
                    uint64_t totalSize, uint64_t samples) {
    if (files.formatOf != &settings) {
        files.formatOf = &settings;
        files.json = settings.text("output-format") == "json";
    }
    buildKey(files.scratchKey, hostName, queryId, traceType);
    auto cached = files.byKey.find(files.scratchKey);
    StackFiles::iterator entry;
    if (cached != files.byKey.end()) {
        entry = cached->second;
    } else {
        entry = openStackFile(settings, files, hostName, queryId, traceType);
        files.byKey.emplace(files.scratchKey, entry);
    }
    const std::string& path = entry->first;
    StackFile& file = entry->second;

    const uint64_t value = traceType.find("Memory") != std::string::npos ? totalSize : samples;
    if (files.json) {
        std::string& line = files.scratchLine;
        line.clear();
        appendJsonLine(line, stack, value);
        appendPending(files, path, file, line);
        return;
    }
    // Folded text needs no escaping: the stack goes straight into the buffer.
    char tail[24];
    tail[0] = ' ';
    char* end = std::to_chars(tail + 1, tail + sizeof tail - 1, value).ptr;
    *end++ = '\n';
    appendPending(files, path, file, stack);
    appendPending(files, path, file, std::string_view(tail, static_cast<size_t>(end - tail)));
}

void handleStackRow(const Settings& settings, StackFiles& files, const Row& row) {
    const std::string& hostName = row.text("host_name");
    const std::string& queryId = row.text("query_id");
    const std::string& stack = row.text("stack");
    const std::string& traceType = row.text("trace_type");
    const uint64_t totalSize = row.u64("total_size");
    const uint64_t samples = row.u64("samples");
    static const std::string global = "global";
    if (!queryId.empty()) writeStackLine(settings, files, hostName, queryId, stack, traceType, totalSize, samples);
    writeStackLine(settings, files, hostName, global, stack, traceType, totalSize, samples);
}

BufferPool::BufferPool(size_t budgetBytes) : count_(budgetBytes / kBlockSize) {
    if (count_ == 0) count_ = 1;
    // Pages of the slab become resident only as blocks are first used.
    slab_.reset(new char[count_ * kBlockSize]);
    free_.reserve(count_);
    for (size_t i = count_; i-- > 0;) free_.push_back(slab_.get() + i * kBlockSize);
}

char* BufferPool::take() {
    if (free_.empty()) return nullptr;
    char* block = free_.back();
    free_.pop_back();
    return block;
}

StackFiles::StackFiles() : pool(std::make_unique<BufferPool>(kBufferBudget)) {}

void closeStackFile(const Settings& settings, const std::string& path, StackFile& file) {
    if (file.fd < 0) return;
    flushBlocks(path, file);
    if (settings.text("output-format") == "json") {
        if (auto err = writeAll(file.fd, "{}]\n", path)) logFatal().withStack().err(*err).msg("");
    }
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        std::string error = "close " + path + ": " + std::strerror(errno);
        logFatal().err(error).str("stackFile", path).msg("");
    }
}

}  // namespace ember
