/*
 * Cuts one slab into blocks and links files into lists by their full-block count. The links sit in
 * the files themselves, so a listed file must stay at its address until unlist().
 */
#include "stages/buffer_pool.h"

#include <algorithm>

namespace ember {

size_t PendingBlocks::fullBlocks() const {
    // A last block filled to the end counts too: three blocks with tailBytes 4096 give 3, with 100
    // give 2.
    return blocks.empty() ? 0 : blocks.size() - (tailBytes < BufferPool::kBlockSize ? 1 : 0);
}

BufferPool::BufferPool(size_t budgetBytes) : count_(budgetBytes / kBlockSize) {
    if (count_ == 0) count_ = 1;
    // Pages of the slab become resident only as blocks are first used.
    slab_.reset(new char[count_ * kBlockSize]);
    free_.reserve(count_);
    // Pushed last to first, so take() starts at the slab's lowest address.
    for (size_t i = count_; i-- > 0;) free_.push_back(slab_.get() + i * kBlockSize);
}

void BufferPool::relist(PendingBlocks& file) {
    const size_t full = file.failed ? 0 : file.fullBlocks();
    if (full == file.listedAt) return;
    unlist(file);
    if (full == 0) return;
    if (full >= byFull_.size()) byFull_.resize(full + 1, nullptr);
    file.nextListed = byFull_[full];
    if (file.nextListed) file.nextListed->prevListed = &file;
    byFull_[full] = &file;
    file.listedAt = full;
    mostFull_ = std::max(mostFull_, full);
}

void BufferPool::unlist(PendingBlocks& file) {
    if (file.listedAt == 0) return;
    if (file.prevListed) file.prevListed->nextListed = file.nextListed;
    else byFull_[file.listedAt] = file.nextListed;
    if (file.nextListed) file.nextListed->prevListed = file.prevListed;
    file.prevListed = file.nextListed = nullptr;
    file.listedAt = 0;
}

// unlist() can leave mostFull_ too high; stepping down past empty lists corrects it here.
PendingBlocks* BufferPool::holdingMost() {
    while (mostFull_ > 0 && !byFull_[mostFull_]) --mostFull_;
    return mostFull_ > 0 ? byFull_[mostFull_] : nullptr;
}

char* BufferPool::take() {
    if (free_.empty()) return nullptr;
    char* block = free_.back();
    free_.pop_back();
    return block;
}

}  // namespace ember
