// Which flame-graph script a run starts.
#pragma once

#include <optional>
#include <string>

namespace ember {

inline const char* const kDefaultFlameGraphScript = "flamegraph.pl";
// Where Debian's libdevel-nytprof-perl puts its only copy.
inline const char* const kDebianFlameGraphScript = "/usr/share/perl5/Devel/NYTProf/flamegraph.pl";

// The script to run for the flamegraph-script option's value: an existing
// path as it is, else the name looked up in PATH, else, for the default name
// only, Debian's copy. Not found (or an empty value) is fatal.
std::string findFlameGraphScript(const std::string& script);

// Searches `searchPath` (PATH syntax) for an executable file; a name with "/"
// is only tested as a path.
std::optional<std::string> lookPath(const std::string& name, const char* searchPath);

}  // namespace ember
