#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/json_text.h"
#include "base/log.h"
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

void appendDecimal(std::string& out, uint64_t value) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, res.ptr);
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
            ssize_t done = ::writev(file.fd.get(), iov + first, static_cast<int>(n - first));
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
    if (file.blocks.empty()) {
        file.tail = nullptr;
        file.tailBytes = 0;
    }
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
        if (open.fd.valid()) writeBlocks(open, open.blocks.size(), true);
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
    // The search goes on where the last one ended, so that it stays short
    // however many files are open.
    const size_t count = files.opened.size();
    for (size_t probe = 0; probe < count; ++probe) {
        StackFile& file = files.opened[(files.flushCursor + probe) % count]->second;
        if (!file.blocks.empty() && !file.failed) {
            files.flushCursor = (files.flushCursor + probe + 1) % count;
            writeBlocks(file, file.blocks.size());
            return;
        }
    }
}

void appendSpanning(StackFiles& files, StackFile& file, std::string_view bytes) {
    if (file.failed) return;
    while (!bytes.empty()) {
        if (file.blocks.empty() || file.tailBytes == BufferPool::kBlockSize) {
            char* block = files.pool->take();
            while (!block) {
                freeBlocks(files);
                block = files.pool->take();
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
        if (file.tailBytes == BufferPool::kBlockSize) files.pool->relist(file);
    }
    if (file.fullBlocks() >= kFlushBlocks) writeBlocks(file, alignedBlocks(file));
}

void appendPending(StackFiles& files, StackFile& file, std::string_view bytes) {
    // Most pieces fit in the last block without filling it: nothing else
    // about the file changes then.
    if (file.tail && bytes.size() < BufferPool::kBlockSize - file.tailBytes) {
        std::memcpy(file.tail + file.tailBytes, bytes.data(), bytes.size());
        file.tailBytes += bytes.size();
        return;
    }
    appendSpanning(files, file, bytes);
}

void buildKey(std::string& key, const std::string& host, const std::string& queryId, const std::string& traceType,
              bool global) {
    // Length-prefixed, so that no choice of names can make two keys equal;
    // the last byte tells the global file from that of a query called so.
    const std::string* parts[] = {&host, &queryId, &traceType};
    size_t total = 1;
    for (const std::string* part : parts) total += sizeof(uint64_t) + part->size();
    key.resize(total);
    char* out = key.data();
    for (const std::string* part : parts) {
        const uint64_t size = part->size();
        std::memcpy(out, &size, sizeof size);
        std::memcpy(out + sizeof size, part->data(), size);
        out += sizeof size + size;
    }
    *out = global ? 1 : 0;
}

// A word at a time: the keys are short and come from one server, and a
// collision costs only a further probe.
uint64_t hashKey(std::string_view key) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ key.size();
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    if (i < key.size()) {
        uint64_t word = 0;
        std::memcpy(&word, key.data() + i, key.size() - i);
        h = (h ^ word) * 0x94d049bb133111ebull;
    }
    return h ^ (h >> 29);
}

StackFiles::iterator openStackFile(StackFiles& files, const std::string& hostName, const std::string& queryId,
                                   const std::string& traceType, bool global) {
    const std::string path = stackFilePath(files.options.outputDir, hostName, stackFileStem(queryId, global), traceType,
                                           files.options.json ? ".json" : ".txt");
    auto found = files.find(path);
    if (found != files.end()) return found;  // two raw names that map to one path share the file

    const std::string hostDir = joinPath({files.options.outputDir, safeHostName(hostName)});
    std::string error;
    UniqueFd fd;
    if (auto err = makeDirs(hostDir))
        error = *err;
    else
        fd = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666, error);
    if (!fd.valid()) {
        // The run's fatal-exit hook writes out what earlier rows left in the
        // buffers.
        logFatal().withStack().str("stackFile", path).err(error).msg("");
    }

    StackFile file;
    file.fd = std::move(fd);
    file.hostName = hostName;
    file.queryId = queryId;
    file.traceType = traceType;
    file.global = global;
    file.pool = files.pool.get();
    auto entry = files.emplace(path, std::move(file)).first;
    entry->second.path = &entry->first;
    files.opened.push_back(entry);
    if (files.options.json) appendPending(files, entry->second, "[\n");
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

namespace {

StackFiles::NameSlot* findSlot(StackFiles& files, std::string_view key, uint64_t hash) {
    const size_t mask = files.nameSlots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        StackFiles::NameSlot& slot = files.nameSlots[i];
        if (!slot.file) return &slot;
        if (slot.hash == hash && slot.keySize == key.size() &&
            std::memcmp(files.nameKeys.data() + slot.keyAt, key.data(), key.size()) == 0)
            return &slot;
    }
}

void growSlots(StackFiles& files) {
    std::vector<StackFiles::NameSlot> old(files.nameSlots.empty() ? 64 : 2 * files.nameSlots.size());
    old.swap(files.nameSlots);
    const size_t mask = files.nameSlots.size() - 1;
    for (const auto& slot : old) {
        if (!slot.file) continue;
        size_t i = slot.hash & mask;
        while (files.nameSlots[i].file) i = (i + 1) & mask;
        files.nameSlots[i] = slot;
    }
}

// The slot of the raw names, with its file opened on first use. The slot
// stays valid until the next file is opened.
StackFiles::NameSlot& named(StackFiles& files, const std::string& hostName, const std::string& queryId,
                            const std::string& traceType, bool global) {
    buildKey(files.scratchKey, hostName, queryId, traceType, global);
    const std::string_view key = files.scratchKey;
    const uint64_t hash = hashKey(key);
    if (files.nameSlots.empty()) growSlots(files);
    StackFiles::NameSlot* slot = findSlot(files, key, hash);
    if (slot->file) return *slot;
    StackFile& file = openStackFile(files, hostName, queryId, traceType, global)->second;
    if (2 * ++files.nameCount > files.nameSlots.size()) {
        growSlots(files);
        slot = findSlot(files, key, hash);
    }
    *slot = {hash, files.nameKeys.size(), key.size(), &file, nullptr};
    files.nameKeys += key;
    return *slot;
}

uint64_t rowValue(const std::string& traceType, uint64_t totalSize, uint64_t samples) {
    return isMemoryTraceType(traceType) ? totalSize : samples;
}

// The record line goes to each file in turn; a JSON line is escaped once.
class RecordLine {
  public:
    RecordLine(StackFiles& files, std::string_view stack, uint64_t value)
        : files_(files), stack_(stack), value_(value), freed_(stack.starts_with("free;")) {
        if (files.options.json) {
            files.scratchLine.clear();
            appendJsonLine(files.scratchLine, stack, value);
            return;
        }
        // Folded text needs no escaping: the stack goes straight into the
        // buffer, followed by this tail.
        tail_[0] = ' ';
        char* end = std::to_chars(tail_ + 1, tail_ + sizeof tail_ - 1, value).ptr;
        *end++ = '\n';
        tailSize_ = static_cast<size_t>(end - tail_);
    }
    void appendTo(StackFile& file) const {
        file.total += value_;
        if (freed_) file.freed += value_;
        if (files_.options.json) {
            appendPending(files_, file, files_.scratchLine);
            return;
        }
        appendPending(files_, file, stack_);
        appendPending(files_, file, std::string_view(tail_, tailSize_));
    }

  private:
    StackFiles& files_;
    std::string_view stack_;
    uint64_t value_;
    bool freed_;
    char tail_[24];
    size_t tailSize_ = 0;
};

const std::string kGlobal = "global";

}  // namespace

void writeStackLine(StackFiles& files, const std::string& hostName, const std::string& queryId,
                    const std::string& stack, const std::string& traceType, uint64_t totalSize, uint64_t samples) {
    StackFile& file = *named(files, hostName, queryId, traceType, false).file;
    RecordLine(files, stack, rowValue(traceType, totalSize, samples)).appendTo(file);
}

namespace {

const char* const kRowColumns[] = {"host_name", "query_id", "stack", "trace_type", "total_size", "samples"};

// The value of the last column of that name, as Row::text and Row::u64 find
// it; they also report a missing column or one of another type.
const std::string& textColumn(const Row& row, const size_t* at, size_t which) {
    if (at[which] < row.values.size())
        if (const auto* value = std::get_if<std::string>(&row.values[at[which]])) return *value;
    return row.text(kRowColumns[which]);
}

uint64_t u64Column(const Row& row, const size_t* at, size_t which) {
    if (at[which] < row.values.size())
        if (const auto* value = std::get_if<uint64_t>(&row.values[at[which]])) return *value;
    return row.u64(kRowColumns[which]);
}

}  // namespace

void handleStackRow(StackFiles& files, const Row& row) {
    size_t* at = files.rowColumns;
    if (row.names != files.rowNames) {
        files.rowNames = row.names;
        for (size_t which = 0; which < std::size(kRowColumns); ++which) {
            at[which] = row.names.size();  // none: the row's own lookup reports it
            for (size_t i = row.names.size(); i-- > 0;) {
                if (row.names[i] == kRowColumns[which]) {
                    at[which] = i;
                    break;
                }
            }
        }
    }
    const std::string& hostName = textColumn(row, at, 0);
    const std::string& queryId = textColumn(row, at, 1);
    const std::string& stack = textColumn(row, at, 2);
    const std::string& traceType = textColumn(row, at, 3);
    const uint64_t totalSize = u64Column(row, at, 4);
    const uint64_t samples = u64Column(row, at, 5);
    // The same as writeStackLine for the query file, then for the global
    // one, with a single lookup.
    const bool onlyGlobal = queryId.empty();
    const std::string& firstId = onlyGlobal ? kGlobal : queryId;
    StackFiles::NameSlot* first = &named(files, hostName, firstId, traceType, onlyGlobal);
    const RecordLine line(files, stack, rowValue(traceType, totalSize, samples));
    line.appendTo(*first->file);
    if (onlyGlobal) return;
    if (!first->global) {
        StackFile* global = named(files, hostName, kGlobal, traceType, true).file;
        first = &named(files, hostName, firstId, traceType, false);  // the slots may have moved
        first->global = global;
    }
    line.appendTo(*first->global);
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

StackFiles::StackFiles(StackFileOptions fixed)
    : pool(std::make_unique<BufferPool>(kBufferBudget)), options(std::move(fixed)) {}

void closeStackFile(const StackFiles& files, const std::string& path, StackFile& file) {
    if (!file.fd.valid()) return;
    if (!file.path) file.path = &path;
    writeBlocks(file, file.blocks.size());
    file.pool->unlist(file);
    if (files.options.json) {
        if (auto err = writeAll(file.fd.get(), "{}]\n", path)) logFatal().withStack().err(*err).msg("");
    }
    if (const int closeErrno = file.fd.close()) {
        std::string error = "close " + path + ": " + std::strerror(closeErrno);
        logFatal().err(error).str("stackFile", path).msg("");
    }
}

}  // namespace ember
