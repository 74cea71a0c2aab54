// Trace types: the ones a run selects unless told otherwise, and which of
// them count bytes rather than samples.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ember {

inline const std::vector<std::string> defaultTraceTypes = {"Real", "CPU", "Memory", "MemorySample"};

// A memory trace type (its name holds "Memory") sums the sizes of its
// samples, in bytes; every other one counts them. The statements make the
// same test on the server.
inline bool isMemoryTraceType(std::string_view traceType) { return traceType.find("Memory") != std::string_view::npos; }

}  // namespace ember
