// Memory for pending stack-file bytes, shared by all files of a run: a fixed
// number of small blocks, so the total stays bounded however many files are
// open, while a file with much pending data still goes out in one large write.
// It also lists the files by the number of full blocks they hold, so that
// the one holding most is found at once when every block is in use.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ember {

// The bytes one file has not written yet, in blocks of the pool.
struct PendingBlocks {
    // Oldest first; the last takes the next bytes.
    std::vector<char*> blocks;
    // The last block and how much of it is used: all a row touches while its
    // line fits.
    char* tail = nullptr;
    size_t tailBytes = 0;
    bool failed = false;  // a write failed: what is pending stays out
    // Links in the pool's lists of files by number of full blocks.
    PendingBlocks* prevListed = nullptr;
    PendingBlocks* nextListed = nullptr;
    size_t listedAt = 0;  // 0: in no list

    size_t fullBlocks() const;
};

class BufferPool {
  public:
    static constexpr size_t kBlockSize = 4096;
    explicit BufferPool(size_t budgetBytes);
    char* take();  // nullptr when every block is in use
    void give(char* block) { free_.push_back(block); }
    size_t blockCount() const { return count_; }

    // Puts the file in the list of its number of full blocks (none, or a
    // failed file: in no list, since writing it out would free nothing).
    void relist(PendingBlocks& file);
    void unlist(PendingBlocks& file);
    PendingBlocks* holdingMost();  // nullptr when no file holds a full block

  private:
    std::unique_ptr<char[]> slab_;
    std::vector<char*> free_;
    size_t count_;
    std::vector<PendingBlocks*> byFull_;  // heads of the lists
    size_t mostFull_ = 0;                 // no list above it has files
};

}  // namespace ember
