// Making sure that the output folder exists.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/log.h"
#include "cli/output_dir.h"

namespace ember {
namespace {

// Creates the folder and its missing parents with the given bits; returns
// the error text of the first failure.
std::optional<std::string> makeFolders(const std::string& path, mode_t mode) {
    if (path.empty()) return "mkdir " + path + ": " + strerror(ENOENT);
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue;
        if (mkdir(prefix.c_str(), mode) == 0) continue;
        int error = errno;
        struct stat st {};
        if (error == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return "mkdir " + prefix + ": " + strerror(error == EEXIST ? ENOTDIR : error);
    }
    return std::nullopt;
}

}  // namespace

void createOutputDir(const Settings& settings) {
    const std::string& dir = settings.text("output-dir");
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;  // later writes report their own failures
    if (std::optional<std::string> error = makeFolders(dir, 0755)) {
        logFatal().err(*error).str("output-dir", dir).msg("Failed create output-dir");
    }
}

}  // namespace ember
