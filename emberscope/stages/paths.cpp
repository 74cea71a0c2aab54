/*
 * Turns server-supplied names into output paths and does the file-system work behind them. The
 * stem functions reduce host names and query ids to single path components, joinPath glues and
 * cleans them without touching the disk, and the resulting strings go to makeDirs, openFile and
 * the write helpers. Failures travel as text: an empty optional means success, while the functions
 * that return a descriptor fill `error` and return an invalid one. Logging and ending the run are
 * left to the callers.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/json_text.h"
#include "stages/paths.h"

namespace ember {

namespace {

// The error number is a parameter, taken by the caller before this function builds its text, since
// an allocation here could change errno.
std::string sysError(std::string_view op, const std::string& path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return text;
}

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

// Purely lexical: "a/./b/../c" gives "a/c", "/../x" gives "/x" and "a/.." gives ".". Symbolic
// links are not looked at, so "link/.." disappears wherever the link points. The parts are views
// into `path`, which must stay unchanged until they are joined.
std::string cleanPath(const std::string& path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." that was kept cannot be cancelled by the next one: "a/../../x" becomes
            // "../x", and "../../x" stays as it is.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb above its start
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        // Skipping empty elements keeps a relative result relative: "", "h" and "f" join to "h/f",
        // not "/h/f".
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return joined.empty() ? std::string() : cleanPath(joined);
}

std::string safeFileStem(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/') c = '_';
    return out;
}

std::string queryFileStem(std::string_view queryId) {
    const std::string safe = safeFileStem(queryId);
    // The marker counts towards the limit: "global" becomes "%global", and a stem of exactly 215
    // bytes that starts with "%" is already shortened below.
    const bool marked = safe == kGlobalStem || safe.starts_with('%') || safe.starts_with('@');
    if (safe.size() + (marked ? 1 : 0) <= kQueryStemBytes) return marked ? "%" + safe : safe;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The hash covers the whole unmarked stem, so long ids that differ only after the kept prefix
    // still get different names.
    EVP_Digest(safe.data(), safe.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string hashText;
    // Half of the 32 digest bytes, high four bits first, make the 32 hex digits.
    for (unsigned int i = 0; i < 16; ++i) {
        hashText += hex[digest[i] >> 4];
        hashText += hex[digest[i] & 15];
    }
    std::string shortened = "@";
    // Two "@" and 32 digits leave 215 - 2 - 32 = 181 bytes for the readable prefix.
    shortened += utf8Prefix(safe, kQueryStemBytes - 2 - hashText.size());
    shortened += '@';
    shortened += hashText;
    return shortened;
}

// joinPath would drop "" and ".", and resolve ".." against the output folder, so these three need
// a real name of their own.
std::string safeHostName(std::string_view hostName) {
    if (hostName.empty() || hostName == "." || hostName == "..") return "_";
    return safeFileStem(hostName);
}

std::string stackFileStem(const std::string& queryId, bool global) {
    return global ? std::string(kGlobalStem) : queryFileStem(queryId);
}

// `stem` goes in as given, so it has to come from stackFileStem, and `extension` brings its own
// dot: "out", "a/b", "global", "CPU" and ".txt" give "out/a_b/global.CPU.txt".
std::string stackFilePath(const std::string& outputDir, const std::string& hostName, const std::string& stem,
                          const std::string& traceType, const std::string& extension) {
    std::string name = stem;
    name += '.';
    name += safeFileStem(traceType);
    name += extension;
    return joinPath({outputDir, safeHostName(hostName), name});
}

std::optional<std::string> makeDirs(const std::string& path) {
    if (hasNul(path)) return "mkdir " + path + ": path contains a NUL byte";
    struct stat st;
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", path, ENOTDIR);
    }
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    // The recursion ends at a path without a parent part or directly under the root. Trailing
    // slashes were skipped above, so the parent of "a/b//" is "a".
    if (slash != std::string::npos && slash > 0) {
        if (auto err = makeDirs(path.substr(0, slash))) return err;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        // The lstat below may overwrite errno, and the message must name the mkdir failure.
        int saved = errno;
        // Lost a race, or the path was a dangling "x/.": accept what is a folder now.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", path, saved);
    }
    return std::nullopt;
}

UniqueFd openFile(const std::string& path, int flags, int mode, std::string& error) {
    if (hasNul(path)) {
        error = "open " + path + ": path contains a NUL byte";
        errno = EINVAL;
        return UniqueFd();
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Building the message may change errno, which callers are promised as open left it.
        const int saved = errno;
        error = sysError("open", path, saved);
        errno = saved;
    }
    return UniqueFd(fd);
}

UniqueFd openUnnamedFile(const std::string& dir, std::string& error) {
    // mkostemp replaces the X's inside this string, so `name` afterwards holds the real name that
    // unlink needs.
    std::string name = joinPath({dir, ".emberscope-XXXXXX"});
    if (hasNul(name)) {
        error = "open " + name + ": path contains a NUL byte";
        return UniqueFd();
    }
    // mkostemp and unlink rather than O_TMPFILE, which not every file system
    // has.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) {
        error = sysError("open", name, errno);
        return fd;
    }
    // The data outlives its name for as long as a descriptor stays open.
    if (::unlink(name.c_str()) != 0) {
        error = sysError("unlink", name, errno);
        return UniqueFd();
    }
    return fd;
}

std::optional<std::string> writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

std::optional<std::string> writeWholeFile(const std::string& path, std::string_view content, int mode) {
    std::string error;
    UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode, error);
    if (!fd.valid()) return error;
    auto err = writeAll(fd.get(), content, path);
    // Some file systems report a failed write only at close. An earlier write error is kept, as it
    // is nearer the cause.
    if (const int closeErrno = fd.close(); closeErrno != 0 && !err) err = sysError("close", path, closeErrno);
    return err;
}

}  // namespace ember
