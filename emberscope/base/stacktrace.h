// Call stacks of log entries "with stack": captured where the entry is made,
// resolved through the debug information only when it is written.
#pragma once

#include <string>
#include <vector>

namespace ember {

std::vector<const void*> captureStack(int skipFrames);
// [{"func":...,"line":...,"source":...},...] of the captured frames.
std::string renderStackJson(const std::vector<const void*>& frames);

}  // namespace ember
