// A hash map from 64-bit keys to small copyable values, for the interval
// tables of the trend funnels, which are filled and emptied for every
// breakdown value of every request.
//
// Open addressing with linear probing in one array that keeps its storage
// between uses. A slot belongs to the map only when it carries the current
// generation, so clear() just starts a new one instead of touching every
// slot. Iteration order is not defined; callers sort what they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace funnels {

template <class V>
class U64Map {
  public:
    size_t size() const { return size_; }

    void clear() {
        // After a request with many intervals, iterating the large array
        // would burden every later small one: shrink it back.
        if (slots_.size() > 64 && peak_ * 8 < slots_.size()) {
            slots_.assign(capacity_for(peak_), Slot{});
            mask_ = slots_.size() - 1;
        }
        size_ = 0;
        peak_ = 0;
        if (++generation_ == 0) {  // wrapped: old marks would look current
            for (Slot& s : slots_) s.generation = 0;
            generation_ = 1;
        }
    }

    const V* find(uint64_t key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.generation != generation_) return nullptr;
            if (s.key == key) return &s.value;
        }
    }
    V* find(uint64_t key) { return const_cast<V*>(std::as_const(*this).find(key)); }
    bool contains(uint64_t key) const { return find(key) != nullptr; }

    // The value stored for `key`, inserting `value` when there is none;
    // second is true when it was inserted.
    std::pair<V*, bool> try_emplace(uint64_t key, const V& value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.generation != generation_) {
                s = Slot{key, value, generation_};
                if (++size_ > peak_) peak_ = size_;
                return {&s.value, true};
            }
            if (s.key == key) return {&s.value, false};
        }
    }

    void insert_or_assign(uint64_t key, const V& value) {
        auto [stored, added] = try_emplace(key, value);
        if (!added) *stored = value;
    }

    void erase(uint64_t key) {
        if (size_ == 0) return;
        size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].generation != generation_) return;
            if (slots_[i].key == key) break;
        }
        // Close the gap: a later member of the probe run moves into it when
        // its home slot does not lie between the gap and itself.
        for (size_t j = (i + 1) & mask_; slots_[j].generation == generation_; j = (j + 1) & mask_) {
            if (((j - home(slots_[j].key)) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].generation = 0;
        --size_;
    }

    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.generation == generation_) f(s.key, s.value);
    }

  private:
    struct Slot {
        uint64_t key = 0;
        V value{};
        uint32_t generation = 0;  // 0 never current: an empty slot
    };

    // Keys are chosen by the caller: mix them so that regular ones (day or
    // hour starts) spread over the slots.
    size_t home(uint64_t key) const {
        key ^= key >> 30;
        key *= 0xbf58476d1ce4e5b9ULL;
        key ^= key >> 27;
        key *= 0x94d049bb133111ebULL;
        key ^= key >> 31;
        return static_cast<size_t>(key) & mask_;
    }

    static size_t capacity_for(size_t entries) {
        size_t cap = 16;
        while (cap * 3 < entries * 4 + 4) cap *= 2;
        return cap;
    }

    void grow() {
        std::vector<Slot> old(capacity_for(size_ * 2 + 2));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.generation != generation_) continue;
            size_t i = home(s.key);
            while (slots_[i].generation == generation_) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
    size_t peak_ = 0;
    uint32_t generation_ = 1;
};

}  // namespace funnels
