// The table from a row's raw names (host, query id, trace type, and whether
// it is the host's global file) to what the writer keeps for them: one
// lookup a row, for names that repeat across a result in any order.
//
// The names are read where they lie in the received bytes, a word at a time,
// the last word of a name overlapping the one before: nothing is copied
// first, since reading back what was just copied stalls. Slots are small
// (a part of the hash and the entry's place) so that the table stays in the
// first-level cache while the rows stream through it; an entry keeps the
// names' sizes, so names that lie one after the other in `keys_` never read
// as others split elsewhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

struct RawNames {
    std::string_view host, queryId, traceType;
    bool global = false;  // the host's file of all samples, not that of a query called so
};

template <class Value>
class NameTable {
  public:
    static uint64_t hash(const RawNames& names) {
        // Each name on its own, side by side, then mixed: the names are short
        // and come from one server, and a collision costs a further probe.
        uint64_t h = hashName(names.host) ^ std::rotl(hashName(names.queryId), 21) ^
                     std::rotl(hashName(names.traceType), 42) ^ (names.global ? 0x94d049bb133111ebull : 0);
        h ^= h >> 32;
        h *= 0xbf58476d1ce4e5b9ull;
        return h ^ (h >> 29);
    }

    // The value of the names, nullptr when they have none yet. It stays in
    // place until the next add().
    Value* find(const RawNames& names, uint64_t hash) {
        if (slots_.empty()) return nullptr;
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot slot = slots_[i];
            if (slot.entry == 0) return nullptr;
            Entry& entry = entries_[slot.entry - 1];
            if (slot.tag == tag && same(entry, names)) return &entry.value;
        }
    }

    // For names without a value.
    Value& add(const RawNames& names, uint64_t hash, Value value) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        entries_.push_back({keys_.size(), static_cast<uint32_t>(names.host.size()),
                            static_cast<uint32_t>(names.queryId.size()), static_cast<uint32_t>(names.traceType.size()),
                            names.global, value});
        keys_.append(names.host).append(names.queryId).append(names.traceType);
        place(hash, static_cast<uint32_t>(entries_.size()));
        hashes_.push_back(hash);
        return entries_.back().value;
    }

  private:
    struct Slot {
        uint32_t tag = 0;    // the hash's upper half
        uint32_t entry = 0;  // its place in entries_ plus one; 0: free
    };
    struct Entry {
        size_t keyAt;
        uint32_t hostSize, queryIdSize, traceTypeSize;
        bool global;
        Value value;
    };

    static uint64_t load64(const char* p) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static uint64_t load32(const char* p) {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    // A name of fewer than 8 bytes as one word: two overlapping halves, or
    // its one to three bytes.
    static uint64_t shortWord(const char* p, size_t n) {
        if (n >= 4) return load32(p) << 32 | load32(p + n - 4);
        if (n == 0) return 0;
        const auto byte = [](char c) { return static_cast<uint64_t>(static_cast<unsigned char>(c)); };
        return byte(p[0]) << 16 | byte(p[n / 2]) << 8 | byte(p[n - 1]);
    }
    static uint64_t hashName(std::string_view name) {
        const char* p = name.data();
        const size_t n = name.size();
        uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
        const auto mix = [&h](uint64_t word) { h = (h ^ word) * 0xbf58476d1ce4e5b9ull; };
        if (n < 8) {
            mix(shortWord(p, n));
            return h;
        }
        for (size_t i = 0; i + 8 < n; i += 8) mix(load64(p + i));
        mix(load64(p + n - 8));
        return h;
    }
    static bool sameName(const char* stored, std::string_view name) {
        const char* p = name.data();
        const size_t n = name.size();
        if (n < 8) return shortWord(stored, n) == shortWord(p, n);
        uint64_t differ = 0;
        for (size_t i = 0; i + 8 < n; i += 8) differ |= load64(p + i) ^ load64(stored + i);
        return (differ | (load64(p + n - 8) ^ load64(stored + n - 8))) == 0;
    }
    bool same(const Entry& entry, const RawNames& names) const {
        if (entry.global != names.global || entry.hostSize != names.host.size() ||
            entry.queryIdSize != names.queryId.size() || entry.traceTypeSize != names.traceType.size())
            return false;
        const char* key = keys_.data() + entry.keyAt;
        return sameName(key, names.host) && sameName(key + names.host.size(), names.queryId) &&
               sameName(key + names.host.size() + names.queryId.size(), names.traceType);
    }

    void place(uint64_t hash, uint32_t entry) {
        size_t i = hash & mask_;
        while (slots_[i].entry != 0) i = (i + 1) & mask_;
        slots_[i] = {static_cast<uint32_t>(hash >> 32), entry};
    }
    void grow() {
        slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), Slot{});
        mask_ = slots_.size() - 1;
        for (size_t e = 0; e < hashes_.size(); ++e) place(hashes_[e], static_cast<uint32_t>(e + 1));
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<Entry> entries_;
    std::vector<uint64_t> hashes_;  // of each entry, for growing
    std::string keys_;              // the names of all entries, one after the other
};

}  // namespace ember
