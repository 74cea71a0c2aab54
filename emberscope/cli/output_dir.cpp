// Making sure that the output folder exists.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/log.h"
#include "cli/output_dir.h"
#include "stages/paths.h"

namespace ember {

void createOutputDir(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;  // later writes report their own failures
    if (std::optional<std::string> error = makeDirs(dir)) {
        logFatal().err(*error).str("output-dir", dir).msg("Failed create output-dir");
    }
}

}  // namespace ember
