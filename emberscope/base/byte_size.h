// Byte counts as people read them, for the status line and the report page.
#pragma once

#include <cstdint>
#include <string>

namespace ember {

// Appends `n` as "512 B", "1.5 KiB", "3.2 MiB" ... (powers of 1024, one
// decimal past bytes).
void appendByteSize(std::string& out, uint64_t n);

}  // namespace ember
