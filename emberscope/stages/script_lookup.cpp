// Finding the flame-graph script: the option's path, the search path, Debian's copy.
#include <cstdlib>
#include <sys/stat.h>

#include "base/log.h"
#include "stages/script_lookup.h"

namespace ember {

namespace {

// Follows symbolic links and accepts an execute bit of owner, group or others. The regular-file
// test keeps out directories, which usually carry those bits too.
bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name, const char* searchPath) {
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return std::nullopt;
    }
    std::string_view rest = searchPath ? searchPath : "";
    // An unset or empty search path finds nothing, whereas an empty entry within a longer one
    // means the current directory: "/usr/bin::/bin" tries "./name" second.
    if (rest.empty()) return std::nullopt;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? "." : std::string(dir);
        candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate)) return candidate;
        // The last entry has no colon after it, so it is tried before the loop ends.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string findFlameGraphScript(const std::string& script) {
    if (script.empty()) {
        logFatal().msg("flamegraph-script is empty: give the script's path, or a name to look up in $PATH");
    }
    logDebug().msg("set flamegraph-script: " + script);
    struct stat st;
    // An existing path, relative ones included, wins over the search path and needs no execute bit
    // here.
    if (::stat(script.c_str(), &st) == 0) return script;
    if (auto found = lookPath(script, std::getenv("PATH"))) return *found;
    // Debian installs the script with libdevel-nytprof-perl, off the search path.
    if (script == kDefaultFlameGraphScript && isExecutableFile(kDebianFlameGraphScript)) return kDebianFlameGraphScript;
    logFatal().msg(script + " is not found in $PATH");
}

}  // namespace ember
