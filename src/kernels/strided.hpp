// Arrays in memory described by their shape and byte strides: the bytes
// they cover, whether they share bytes, and their elements in C order.
//
// Element (i0, ..., in-1) of a layout starting at `first` lies at
// first + i0*strides[0] + ... + in-1*strides[n-1] and takes itemsize bytes.
// Strides may be negative, zero or not a multiple of the item size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::strided {

// Most axes a layout holds (NumPy's limit).
constexpr int max_dims = 64;

struct layout {
    int ndim = 0;
    int64_t itemsize = 1;
    int64_t shape[max_dims];
    int64_t strides[max_dims];
};

// The addresses [lo, hi) of the bytes that the elements lie in; lo == hi
// when the layout holds no element.
struct byte_range {
    uintptr_t lo, hi;
};

byte_range extent(const void* first, const layout& l);

// False only when the two ranges certainly share no byte; empty ranges
// share none with anything.
inline bool may_overlap(byte_range a, byte_range b) {
    return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

// True when the n bytes at a and the n bytes at b share none.
inline bool apart(const void* a, const void* b, int64_t n) {
    const auto ia = reinterpret_cast<uintptr_t>(a), ib = reinterpret_cast<uintptr_t>(b);
    return ia + uint64_t(n) <= ib || ib + uint64_t(n) <= ia;
}

// False only when no two elements certainly share a byte: with the axes
// sorted by stride, each stride spans every axis inside it.
bool may_overlap_itself(const layout& l);

// True when the elements form one C-ordered run: along every axis longer
// than 1, the stride is the size of the axes inside it. Layouts that stop
// at an axis of length 0 (reading from the last axis) count as one run.
bool c_contiguous(const layout& l);

// Visits the elements of a layout in C order of their indices. B is a
// (possibly const) byte type.
template <class B>
class c_walk {
public:
    c_walk(B* first, const layout& l) : first_(first), l_(&l) {
        for (int k = 0; k < l.ndim; ++k) index_[k] = 0;
    }
    B* get() const { return first_ + offset_; }
    void next() {
        for (int k = l_->ndim; k-- > 0;) {
            offset_ += l_->strides[k];
            if (++index_[k] < l_->shape[k]) return;
            offset_ -= l_->strides[k] * l_->shape[k];
            index_[k] = 0;
        }
    }

private:
    B* first_;
    const layout* l_;
    int64_t index_[max_dims];
    int64_t offset_ = 0;
};

// Copies the first n elements in C order (n at most their count) to out,
// one after the other.
void gather(const char* first, const layout& l, int64_t n, char* out);

}  // namespace vesk::strided
