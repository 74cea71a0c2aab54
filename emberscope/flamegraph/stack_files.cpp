#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli/log.h"
#include "flamegraph/paths.h"
#include "flamegraph/stack_files.h"

namespace ember {

namespace {

// Buffers are fixed when a file opens: large ones while few files are open,
// smaller ones once many are, so that memory stays bounded whatever the
// number of hosts and queries in the result.
constexpr size_t kLargeBuffer = 64 * 1024;
constexpr size_t kLargeBudget = 4 * 1024 * 1024;
constexpr size_t kSmallBuffer = 4 * 1024;
constexpr size_t kSmallBudget = 8 * 1024 * 1024;
constexpr size_t kTinyBuffer = 512;

size_t chooseBufferLimit(size_t reserved) {
    if (reserved + kLargeBuffer <= kLargeBudget) return kLargeBuffer;
    if (reserved + kSmallBuffer <= kSmallBudget) return kSmallBuffer;
    return kTinyBuffer;
}

void appendDecimal(std::string& out, uint64_t value) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, res.ptr);
}

size_t jsonEscapedSize(std::string_view text) {
    size_t n = text.size();
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
            n += 1;
        else if (c < 0x20)
            n += 5;
    }
    return n;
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

void flushBuffer(const std::string& path, StackFile& file) {
    if (file.buffer.empty()) return;
    if (auto err = writeAll(file.fd, file.buffer, path)) logFatal().withStack().err(*err).msg("");
    file.buffer.clear();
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
        // The run ends here: what earlier rows left in the buffers goes to disk first.
        for (auto& [openPath, open] : files)
            if (open.fd >= 0 && !open.buffer.empty()) (void)writeAll(open.fd, open.buffer, openPath);
        logFatal().withStack().str("stackFile", path).err(error).msg("");
    }

    StackFile file;
    file.fd = fd;
    file.hostName = hostName;
    file.queryId = queryId;
    file.traceType = traceType;
    file.bufferLimit = chooseBufferLimit(files.reservedBytes);
    files.reservedBytes += file.bufferLimit;
    file.buffer.reserve(file.bufferLimit);
    if (files.json) file.buffer += "[\n";
    return files.emplace(path, std::move(file)).first;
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
    // Upper bounds of the line: 20 digits and the fixed bytes of each format.
    const size_t need = files.json ? jsonEscapedSize(stack) + 40 : stack.size() + 22;
    if (file.buffer.size() + need > file.bufferLimit) flushBuffer(path, file);
    if (need > file.bufferLimit) {
        // Longer than the whole buffer: written on its own, the buffer keeps its size.
        std::string line;
        if (files.json)
            appendJsonLine(line, stack, value);
        else
            appendFoldedLine(line, stack, value);
        if (auto err = writeAll(file.fd, line, path)) logFatal().withStack().err(*err).msg("");
        return;
    }
    if (files.json)
        appendJsonLine(file.buffer, stack, value);
    else
        appendFoldedLine(file.buffer, stack, value);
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

void closeStackFile(const Settings& settings, const std::string& path, StackFile& file) {
    if (file.fd < 0) return;
    if (settings.text("output-format") == "json") file.buffer += "{}]\n";
    flushBuffer(path, file);
    std::string().swap(file.buffer);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        std::string error = "close " + path + ": " + std::strerror(errno);
        logFatal().err(error).str("stackFile", path).msg("");
    }
}

}  // namespace ember
