#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/uio.h>
#include <unistd.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "stages/buffer_pool.h"
#include "stages/name_table.h"
#include "stages/paths.h"
#include "stages/stack_files.h"
#include "stages/trace_types.h"

namespace ember {

namespace {

// Pending bytes of all open files together: with up to about 350 files open
// each still gets writes of 32 KiB (below 4.75 MiB, 312 files get 16 KiB
// ones, which cost the page cache far more), while the process stays well
// under 20 MB. Each file also goes out once it holds 64 KiB, the write size
// past which larger writes gain nothing.
constexpr size_t kBufferBudget = 11 * 512 * 1024;
constexpr size_t kFlushBlocks = 64 * 1024 / BufferPool::kBlockSize;

// The columns of the sampling result a row is read from, in the order a
// missing one is reported.
enum class StackColumn : uint8_t { HostName, QueryId, Stack, TraceType, TotalSize, Samples };
constexpr std::array<WantedColumn, 6> kStackColumns = {{
    {"host_name", ColumnKind::Text},
    {"query_id", ColumnKind::Text},
    {"stack", ColumnKind::Text},
    {"trace_type", ColumnKind::Text},
    {"total_size", ColumnKind::UInt64},
    {"samples", ColumnKind::UInt64},
}};

struct StackFile : PendingBlocks {
    UniqueFd fd;
    uint64_t written = 0;  // bytes already in the file
    StackFileSummary summary;
};

// What a row's raw names lead to: their file and, once known, the host's
// global file of that trace type, so that a row needs one lookup.
struct NamedFiles {
    StackFile* file = nullptr;
    StackFile* global = nullptr;
};

}  // namespace

struct StackFiles::State {
    explicit State(StackFileOptions fixed) : options(std::move(fixed)), pool(kBufferBudget) {}

    const StackFileOptions options;
    BufferPool pool;
    std::map<std::string, StackFile> byPath;  // nodes stay put: the name table points into them
    std::vector<StackFile*> opened;           // in opening order
    size_t flushCursor = 0;                   // where the search for a file to write out resumes
    NameTable<NamedFiles> names;
    std::string scratchLine;
    ColumnMap<StackColumn, kStackColumns.size()> columns{kStackColumns};
};

namespace {

// Writes the first `count` pending blocks and hands them back to the pool;
// when `count` takes in a partly filled last block, every pending byte goes.
// A failure is fatal, unless `quiet` (a best effort while another failure
// ends the run, so that one is reported).
void writeBlocks(BufferPool& pool, StackFile& file, size_t count, bool quiet = false) {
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
            ssize_t done = ::writev(file.fd.get(), iov + first, static_cast<int>(n - first));
            if (done < 0) {
                if (errno == EINTR) continue;
                // What is still pending must not follow a gap, not even from
                // the run's fatal-exit hook.
                file.failed = true;
                pool.unlist(file);
                if (quiet) return;
                logFatal().withStack().err("write " + file.summary.path + ": " + std::strerror(errno)).msg("");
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
    for (size_t i = 0; i < count; ++i) pool.give(file.blocks[i]);
    file.blocks.erase(file.blocks.begin(), file.blocks.begin() + static_cast<std::ptrdiff_t>(count));
    if (file.blocks.empty()) {
        file.tail = nullptr;
        file.tailBytes = 0;
    }
    pool.relist(file);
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

// The pool is used up: the file holding most full blocks writes an aligned
// share of them. Only when no file holds a full block (more files than
// blocks) does one go out whole.
void freeBlocks(StackFiles::State& files) {
    if (PendingBlocks* most = files.pool.holdingMost()) {
        auto& file = static_cast<StackFile&>(*most);
        writeBlocks(files.pool, file, alignedBlocks(file));
        return;
    }
    // The search goes on where the last one ended, so that it stays short
    // however many files are open.
    const size_t count = files.opened.size();
    for (size_t probe = 0; probe < count; ++probe) {
        StackFile& file = *files.opened[(files.flushCursor + probe) % count];
        if (!file.blocks.empty() && !file.failed) {
            files.flushCursor = (files.flushCursor + probe + 1) % count;
            writeBlocks(files.pool, file, file.blocks.size());
            return;
        }
    }
}

void appendSpanning(StackFiles::State& files, StackFile& file, std::string_view bytes) {
    if (file.failed) return;
    while (!bytes.empty()) {
        if (file.blocks.empty() || file.tailBytes == BufferPool::kBlockSize) {
            char* block = files.pool.take();
            while (!block) {
                freeBlocks(files);
                block = files.pool.take();
            }
            file.blocks.push_back(block);
            file.tail = block;
            file.tailBytes = 0;
        }
        size_t room = BufferPool::kBlockSize - file.tailBytes;
        size_t n = bytes.size() < room ? bytes.size() : room;
        std::memcpy(file.tail + file.tailBytes, bytes.data(), n);
        file.tailBytes += n;
        bytes.remove_prefix(n);
        if (file.tailBytes == BufferPool::kBlockSize) files.pool.relist(file);
    }
    if (file.fullBlocks() >= kFlushBlocks) writeBlocks(files.pool, file, alignedBlocks(file));
}

void appendPending(StackFiles::State& files, StackFile& file, std::string_view bytes) {
    // Most pieces fit in the last block without filling it: nothing else
    // about the file changes then.
    if (file.tail && bytes.size() < BufferPool::kBlockSize - file.tailBytes) {
        std::memcpy(file.tail + file.tailBytes, bytes.data(), bytes.size());
        file.tailBytes += bytes.size();
        return;
    }
    appendSpanning(files, file, bytes);
}

// A folded line: the stack as received, then its tail, at once when both fit.
void appendPending(StackFiles::State& files, StackFile& file, std::string_view stack, std::string_view tail) {
    if (file.tail && stack.size() + tail.size() < BufferPool::kBlockSize - file.tailBytes) {
        char* out = file.tail + file.tailBytes;
        std::memcpy(out, stack.data(), stack.size());
        std::memcpy(out + stack.size(), tail.data(), tail.size());
        file.tailBytes += stack.size() + tail.size();
        return;
    }
    appendPending(files, file, stack);
    appendPending(files, file, tail);
}

StackFile& openStackFile(StackFiles::State& files, std::string_view rawHost, std::string_view rawQueryId,
                         std::string_view rawTraceType, bool global) {
    const std::string hostName(rawHost), queryId(rawQueryId), traceType(rawTraceType);
    std::string path = stackFilePath(files.options.outputDir, hostName, stackFileStem(queryId, global), traceType,
                                     files.options.json ? ".json" : ".txt");
    auto found = files.byPath.find(path);
    if (found != files.byPath.end()) return found->second;  // two raw names that map to one path share the file

    const std::string hostDir = joinPath({files.options.outputDir, safeHostName(hostName)});
    std::string error;
    UniqueFd fd;
    if (auto err = makeDirs(hostDir)) error = *err;
    else fd = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666, error);
    if (!fd.valid()) {
        // The run's fatal-exit hook writes out what earlier rows left in the
        // buffers.
        logFatal().withStack().str("stackFile", path).err(error).msg("");
    }

    StackFile& file = files.byPath[path];
    file.fd = std::move(fd);
    file.summary = {std::move(path), hostName, queryId, traceType, global};
    files.opened.push_back(&file);
    if (files.options.json) appendPending(files, file, "[\n");
    return file;
}

// The files of the raw names, their file opened on first use. The entry
// stays in place until the next file is opened.
NamedFiles& named(StackFiles::State& files, const RawNames& names) {
    const uint64_t hash = NameTable<NamedFiles>::hash(names);
    if (NamedFiles* found = files.names.find(names, hash)) return *found;
    StackFile& file = openStackFile(files, names.host, names.queryId, names.traceType, names.global);
    return files.names.add(names, hash, {&file, nullptr});
}

void appendJsonLine(std::string& out, std::string_view stack, uint64_t value) {
    out += " {\"stack\":\"";
    appendJsonEscaped(out, stack);
    out += "\", \"Value\": ";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    out += "},\n";
}

uint64_t rowValue(std::string_view traceType, uint64_t totalSize, uint64_t samples) {
    return isMemoryTraceType(traceType) ? totalSize : samples;
}

// The record line goes to each file in turn; a JSON line is escaped once.
class RecordLine {
  public:
    RecordLine(StackFiles::State& files, std::string_view stack, uint64_t value)
        : files_(files), stack_(stack), value_(value), freed_(stack.starts_with("free;")) {
        if (files.options.json) {
            files.scratchLine.clear();
            appendJsonLine(files.scratchLine, stack, value);
            return;
        }
        // Folded text needs no escaping: the stack goes straight from the
        // received bytes into the buffer, followed by this tail.
        tail_[0] = ' ';
        char* end = std::to_chars(tail_ + 1, tail_ + sizeof tail_ - 1, value).ptr;
        *end++ = '\n';
        tailSize_ = static_cast<size_t>(end - tail_);
    }
    void appendTo(StackFile& file) const {
        file.summary.total += value_;
        if (freed_) file.summary.freed += value_;
        if (files_.options.json) {
            appendPending(files_, file, files_.scratchLine);
            return;
        }
        appendPending(files_, file, stack_, std::string_view(tail_, tailSize_));
    }

  private:
    StackFiles::State& files_;
    std::string_view stack_;
    uint64_t value_;
    bool freed_;
    char tail_[24];
    size_t tailSize_ = 0;
};

void closeStackFile(StackFiles::State& files, StackFile& file) {
    if (!file.fd.valid()) return;
    const std::string& path = file.summary.path;
    writeBlocks(files.pool, file, file.blocks.size());
    files.pool.unlist(file);
    if (files.options.json) {
        if (auto err = writeAll(file.fd.get(), "{}]\n", path)) logFatal().withStack().err(*err).msg("");
    }
    if (const int closeErrno = file.fd.close()) {
        std::string error = "close " + path + ": " + std::strerror(closeErrno);
        logFatal().err(error).str("stackFile", path).msg("");
    }
}

}  // namespace

StackFiles::StackFiles(StackFileOptions options) : state_(std::make_unique<State>(std::move(options))) {}

StackFiles::~StackFiles() = default;

size_t StackFiles::openFiles() const { return state_->byPath.size(); }

size_t StackFiles::pendingBudget() const { return state_->pool.blockCount() * BufferPool::kBlockSize; }

void StackFiles::add(const Row& row) {
    State& files = *state_;
    files.columns.follow(row);
    const std::string_view hostName = files.columns.text(row, StackColumn::HostName);
    const std::string_view queryId = files.columns.text(row, StackColumn::QueryId);
    const std::string_view stack = files.columns.text(row, StackColumn::Stack);
    const std::string_view traceType = files.columns.text(row, StackColumn::TraceType);
    const uint64_t totalSize = files.columns.u64(row, StackColumn::TotalSize);
    const uint64_t samples = files.columns.u64(row, StackColumn::Samples);
    // The query's file, then the global one, with a single lookup.
    const bool onlyGlobal = queryId.empty();
    const RawNames names{hostName, onlyGlobal ? kGlobalStem : queryId, traceType, onlyGlobal};
    NamedFiles* first = &named(files, names);
    const RecordLine line(files, stack, rowValue(traceType, totalSize, samples));
    line.appendTo(*first->file);
    if (onlyGlobal) return;
    if (!first->global) {
        StackFile* global = named(files, {hostName, kGlobalStem, traceType, true}).file;
        first = &named(files, names);  // the entries may have moved
        first->global = global;
    }
    line.appendTo(*first->global);
}

void StackFiles::flushPendingQuietly() {
    for (auto& [path, file] : state_->byPath)
        if (file.fd.valid()) writeBlocks(state_->pool, file, file.blocks.size(), true);
}

WrittenStackFiles StackFiles::close() {
    std::vector<StackFileSummary> files;
    files.reserve(state_->byPath.size());
    for (auto& [path, file] : state_->byPath) {
        closeStackFile(*state_, file);
        files.push_back(file.summary);
    }
    return WrittenStackFiles(state_->options, std::move(files));
}

std::string StackFileSummary::stem() const { return stackFileStem(queryId, global); }

WrittenStackFiles::WrittenStackFiles(StackFileOptions options, std::vector<StackFileSummary> files)
    : options_(std::move(options)), files_(std::move(files)) {
    std::sort(files_.begin(), files_.end(),
              [](const StackFileSummary& a, const StackFileSummary& b) { return a.path < b.path; });
}

bool WrittenStackFiles::contains(std::string_view path) const {
    auto at = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const StackFileSummary& file, std::string_view p) { return file.path < p; });
    return at != files_.end() && at->path == path;
}

}  // namespace ember
