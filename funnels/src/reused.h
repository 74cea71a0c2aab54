// Storage kept from line to line only so that its buffers serve the next
// line. After a line much larger than usual the frame gives it all back at
// once (release_reused_storage), so that one large line does not pin its
// memory for the life of a long-running process.
#pragma once

#include <memory>

namespace funnels {

class ReusedStorageBase {
public:
    ReusedStorageBase(const ReusedStorageBase&) = delete;
    ReusedStorageBase& operator=(const ReusedStorageBase&) = delete;

    // Every holder of this thread starts over empty.
    static void release_all() {
        for (ReusedStorageBase* h = head(); h; h = h->next_) h->release();
    }

protected:
    ReusedStorageBase() : next_(head()) { head() = this; }
    ~ReusedStorageBase() {
        for (ReusedStorageBase** h = &head(); *h; h = &(*h)->next_) {
            if (*h == this) {
                *h = next_;
                return;
            }
        }
    }
    virtual void release() = 0;

private:
    static ReusedStorageBase*& head() {
        thread_local ReusedStorageBase* first = nullptr;
        return first;
    }
    ReusedStorageBase* next_;
};

// A thread_local holder of one such object: `thread_local Reused<T> kept;`
// then `T& t = kept.get();`.
template <class T>
class Reused final : ReusedStorageBase {
public:
    Reused() = default;
    T& get() { return value_; }

private:
    void release() override {
        std::destroy_at(&value_);
        std::construct_at(&value_);
    }
    T value_{};
};

inline void release_reused_storage() { ReusedStorageBase::release_all(); }

}  // namespace funnels
