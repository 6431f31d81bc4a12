// A block of T that grows without being filled: pages that are never
// written are never had. Internal to the blend folder.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kv::blend_detail {

template <class T>
class Buffer {
  public:
    T* data() { return block_.get(); }
    const T* data() const { return block_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for count values at least, their contents undefined (the old
    // ones are not kept); false when the memory cannot be had.
    bool grow(std::size_t count) {
        if (count <= size_) return true;
        block_.reset(new (std::nothrow) T[count]);
        size_ = block_ ? count : 0;
        return bool(block_);
    }
    void release() {
        block_.reset();
        size_ = 0;
    }

  private:
    std::unique_ptr<T[]> block_;
    std::size_t size_ = 0;
};

}  // namespace kv::blend_detail
