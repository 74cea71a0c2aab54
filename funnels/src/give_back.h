// When the storage the filter keeps for reuse goes back to the system. A
// process of a server's pool lives long and mostly waits; one large line
// would otherwise pin its memory for as long as the process lives. Giving
// memory back has a price, though: the next large line starts cold and pays
// for every page again. So it goes back only when the filter is about to wait
// for a new line and none is readable yet, and only when what the process
// holds is large and far beyond what its usual lines need: never while a
// stream keeps input ready, and never for a run of equally large lines.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace funnels {

class GiveBack {
  public:
    // The size of the line just answered, or of its answer if larger: what it
    // made the process hold.
    void after_line(size_t size) {
        recent_[next_++ % kRecent] = size;
        held_ = std::max(held_, size);
    }

    // Whether the storage held now is worth giving back.
    bool worth_it() const {
        if (held_ < kLarge) return false;
        // The median of the recent lines: a few large ones do not make it
        // large. A young process counts the lines it has not seen as empty,
        // so that one large first line is not taken for the usual size.
        std::array<size_t, kRecent> sizes = recent_;
        std::nth_element(sizes.begin(), sizes.begin() + kRecent / 2, sizes.end());
        return sizes[kRecent / 2] * kRatio <= held_;
    }

    void given_back() { held_ = 0; }

  private:
    static constexpr size_t kRecent = 16;              // lines looked back at
    static constexpr size_t kRatio = 8;                // how much smaller the usual line must be
    static constexpr size_t kLarge = size_t{1} << 20;  // below this, what is held is small anyway
    std::array<size_t, kRecent> recent_{};
    size_t next_ = 0;
    size_t held_ = 0;  // the largest line since memory last went back
};

}  // namespace funnels
