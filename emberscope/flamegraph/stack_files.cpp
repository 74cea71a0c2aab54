#include <algorithm>
#include <bit>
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
constexpr size_t kBufferBudget = 6 * 1024 * 1024;
constexpr size_t kFlushBlocks = 64 * 1024 / BufferPool::kBlockSize;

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

// Writes the first `count` pending blocks and hands them back to the pool;
// when `count` takes in a partly filled last block, every pending byte goes.
// A failure is fatal, unless `quiet` (a best effort while another failure
// ends the run, so that one is reported).
void writeBlocks(StackFile& file, size_t count, bool quiet = false) {
    if (count == 0 || file.failed) return;
    constexpr size_t kMaxIov = 64;
    struct iovec iov[kMaxIov];
    size_t next = 0;
    while (next < count) {
        size_t n = 0;
        for (; n < kMaxIov && next + n < count; ++n) {
            const bool last = next + n + 1 == file.blocks.size();
            iov[n].iov_base = file.blocks[next + n];
            iov[n].iov_len = last ? file.tailBytes : BufferPool::kBlockSize;
        }
        size_t first = 0;
        while (first < n) {
            ssize_t done = ::writev(file.fd, iov + first, static_cast<int>(n - first));
            if (done < 0) {
                if (errno == EINTR) continue;
                // What is still pending must not follow a gap, not even from
                // the run's fatal-exit hook.
                file.failed = true;
                file.pool->unlist(file);
                if (quiet) return;
                logFatal().withStack().err("write " + *file.path + ": " + std::strerror(errno)).msg("");
            }
            file.written += static_cast<uint64_t>(done);
            // Skip what went out; a short write leaves part of one block.
            auto left = static_cast<size_t>(done);
            while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (first < n) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        next += n;
    }
    for (size_t i = 0; i < count; ++i) file.pool->give(file.blocks[i]);
    file.blocks.erase(file.blocks.begin(), file.blocks.begin() + static_cast<std::ptrdiff_t>(count));
    if (file.blocks.empty()) file.tailBytes = 0;
    file.pool->relist(file);
}

// How many full blocks to write so that writes start and end on page
// boundaries aligned to their own size: the page cache then takes each in
// one large folio, while a write that starts or ends elsewhere is split into
// many small ones, which costs far more than the bytes. Aligned pieces are
// taken from the front until at least half of the full blocks go.
size_t alignedBlocks(const StackFile& file) {
    const size_t full = file.fullBlocks();
    if (file.written % BufferPool::kBlockSize != 0) return full;
    uint64_t page = file.written / BufferPool::kBlockSize;
    size_t count = 0;
    while (count < full && 2 * count < full) {
        size_t piece = std::bit_floor(full - count);
        if (page != 0) piece = std::min<uint64_t>(piece, page & -page);
        count += piece;
        page += piece;
    }
    return count;
}

}  // namespace

void flushPendingQuietly(StackFiles& files) {
    for (auto& [openPath, open] : files)
        if (open.fd >= 0) writeBlocks(open, open.blocks.size(), true);
}

namespace {

// The pool is used up: the file holding most full blocks writes an aligned
// share of them. Only when no file holds a full block (more files than
// blocks) does one go out whole.
void freeBlocks(StackFiles& files) {
    if (StackFile* most = files.pool->holdingMost()) {
        writeBlocks(*most, alignedBlocks(*most));
        return;
    }
    for (auto entry : files.opened) {
        StackFile& file = entry->second;
        if (!file.blocks.empty() && !file.failed) {
            writeBlocks(file, file.blocks.size());
            return;
        }
    }
}

void appendPending(StackFiles& files, StackFile& file, std::string_view bytes) {
    if (file.failed) return;
    while (!bytes.empty()) {
        if (file.blocks.empty() || file.tailBytes == BufferPool::kBlockSize) {
            char* block = files.pool->take();
            while (!block) {
                freeBlocks(files);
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
        if (file.tailBytes == BufferPool::kBlockSize) files.pool->relist(file);
    }
    if (file.fullBlocks() >= kFlushBlocks) writeBlocks(file, alignedBlocks(file));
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
    entry->second.path = &entry->first;
    files.opened.push_back(entry);
    if (files.json) appendPending(files, entry->second, "[\n");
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
    StackFile& file = entry->second;

    const uint64_t value = traceType.find("Memory") != std::string::npos ? totalSize : samples;
    if (files.json) {
        std::string& line = files.scratchLine;
        line.clear();
        appendJsonLine(line, stack, value);
        appendPending(files, file, line);
        return;
    }
    // Folded text needs no escaping: the stack goes straight into the buffer.
    char tail[24];
    tail[0] = ' ';
    char* end = std::to_chars(tail + 1, tail + sizeof tail - 1, value).ptr;
    *end++ = '\n';
    appendPending(files, file, stack);
    appendPending(files, file, std::string_view(tail, static_cast<size_t>(end - tail)));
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

void BufferPool::relist(StackFile& file) {
    const size_t full = file.failed ? 0 : file.fullBlocks();
    if (full == file.listedAt) return;
    unlist(file);
    if (full == 0) return;
    if (full >= byFull_.size()) byFull_.resize(full + 1, nullptr);
    file.nextListed = byFull_[full];
    if (file.nextListed) file.nextListed->prevListed = &file;
    byFull_[full] = &file;
    file.listedAt = full;
    mostFull_ = std::max(mostFull_, full);
}

void BufferPool::unlist(StackFile& file) {
    if (file.listedAt == 0) return;
    if (file.prevListed)
        file.prevListed->nextListed = file.nextListed;
    else
        byFull_[file.listedAt] = file.nextListed;
    if (file.nextListed) file.nextListed->prevListed = file.prevListed;
    file.prevListed = file.nextListed = nullptr;
    file.listedAt = 0;
}

StackFile* BufferPool::holdingMost() {
    while (mostFull_ > 0 && !byFull_[mostFull_]) --mostFull_;
    return mostFull_ > 0 ? byFull_[mostFull_] : nullptr;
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
    if (!file.path) file.path = &path;
    writeBlocks(file, file.blocks.size());
    file.pool->unlist(file);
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
