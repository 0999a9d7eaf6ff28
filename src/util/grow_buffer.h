// A growing array of plain values that never copies itself to grow: it is
// one block from the C allocator, grown with realloc, which for a large block
// moves the pages rather than their bytes. A std::string or std::vector
// instead allocates anew and copies, so at each doubling the old and the new
// block are both resident, and shrinking to fit copies everything once more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kv::util {

template <class T>
class GrowBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer& o) { append(o.data_, o.size_); }
    GrowBuffer(GrowBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    GrowBuffer& operator=(GrowBuffer o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~GrowBuffer() { std::free(data_); }

    const T* data() const { return data_; }
    T* data() { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return cap_; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& back() const { return data_[size_ - 1]; }

    void push_back(T v) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = v;
    }
    // `p` may point into this buffer's own values: growing moves the block,
    // so the source is found again at its offset in the new one.
    void append(const T* p, std::size_t n) {
        if (n == 0) return;
        if (cap_ - size_ < n) {
            const bool own = std::less_equal<const T*>()(data_, p) && std::less<const T*>()(p, data_ + size_);
            const std::size_t at = own ? static_cast<std::size_t>(p - data_) : 0;
            grow(size_ + n);
            if (own) p = data_ + at;
        }
        std::memcpy(data_ + size_, p, n * sizeof(T));
        size_ += n;
    }
    // Only ever smaller: what lies past `n` is dropped.
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void reserve(std::size_t n) {
        if (n > cap_) resize_block(n);
    }
    // Gives back what lies past the values kept, without copying them.
    void shrink_to_fit() {
        if (cap_ == size_) return;
        if (size_ == 0) {
            std::free(std::exchange(data_, nullptr));
            cap_ = 0;
            return;
        }
        resize_block(size_);
    }

    friend bool operator==(const GrowBuffer& a, const GrowBuffer& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_ * sizeof(T)) == 0);
    }

private:
    void grow(std::size_t least) { resize_block(std::max(least, cap_ < 64 ? 64 : cap_ * 2)); }
    void resize_block(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = std::realloc(data_, n * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        cap_ = n;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace kv::util
