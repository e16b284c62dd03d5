// A vector that grows a chunk at a time: elements never move, and growing
// never holds the old storage beside a copy of it. A std::vector of n
// elements that doubles holds 1.5 n of them (the old block and the new one)
// while it copies, which sets the peak memory of a table that grows to its
// size once, such as the watch registry's nodes at start-up.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <typename T, size_t ChunkSize = 4096>
class ChunkedVector {
public:
    T &operator[](size_t i) { return chunks_[i / ChunkSize][i % ChunkSize]; }
    const T &operator[](size_t i) const { return chunks_[i / ChunkSize][i % ChunkSize]; }
    size_t size() const { return size_; }

    T &emplace_back() {
        if (size_ == chunks_.size() * ChunkSize) chunks_.push_back(std::make_unique<T[]>(ChunkSize));
        return (*this)[size_++];
    }

    // Frees every chunk.
    void clear() {
        chunks_.clear();
        chunks_.shrink_to_fit();
        size_ = 0;
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
};
