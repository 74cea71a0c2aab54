// Reading back what a run left in its output folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace embertest {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Paths, relative to root, of every regular file below it (none when root
// does not exist).
inline std::set<std::string> filesUnder(const std::filesystem::path& root) {
    std::set<std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

// Relative path -> content of every regular file below root.
inline std::map<std::string, std::string> fileTree(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const std::string& name : filesUnder(root)) files[name] = readFile(root / name);
    return files;
}

}  // namespace embertest
