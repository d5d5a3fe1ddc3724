// Arrays in memory described by their shape and byte strides: the bytes
// they cover, whether they share bytes, and their elements in C order.
//
// Element (i0, ..., in-1) of an array of n axes starting at `first` lies at
// first + i0*strides[0] + ... + in-1*strides[n-1] and takes itemsize bytes.
// Strides may be negative, zero or not a multiple of the item size. The
// functions take the axes as arrays of n lengths and n strides, or as a
// layout that holds them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::strided {

// Most axes a layout holds (NumPy's limit).
constexpr int max_dims = 64;

// The axes of an array, held by value.
struct layout {
    int ndim = 0;
    int64_t itemsize = 1;
    int64_t shape[max_dims];
    int64_t strides[max_dims];
};

// The addresses [lo, hi) of the bytes that the elements lie in; lo == hi
// when there is no element.
struct byte_range {
    uintptr_t lo, hi;
};

inline byte_range extent(const void* first, int ndim, const int64_t* shape, const int64_t* strides,
                         int64_t itemsize) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(first);
    for (int k = 0; k < ndim; ++k)
        if (shape[k] == 0) return {p, p};
    int64_t lo = 0, hi = itemsize;
    for (int k = 0; k < ndim; ++k) {
        const int64_t ext = strides[k] * (shape[k] - 1);
        (ext < 0 ? lo : hi) += ext;
    }
    return {p + static_cast<uintptr_t>(lo), p + static_cast<uintptr_t>(hi)};
}

inline byte_range extent(const void* first, const layout& l) {
    return extent(first, l.ndim, l.shape, l.strides, l.itemsize);
}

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
inline bool may_overlap_itself(int ndim, const int64_t* shape, const int64_t* strides,
                               int64_t itemsize) {
    int64_t axes[max_dims][2];  // |stride| and length of the axes longer than 1
    int n = 0;
    for (int k = 0; k < ndim; ++k) {
        if (shape[k] == 0) return false;
        if (shape[k] < 2) continue;
        // Sorted by stride as they come in: arrays have few axes.
        const int64_t stride = strides[k] < 0 ? -strides[k] : strides[k];
        int i = n++;
        for (; i > 0 && axes[i - 1][0] > stride; --i)
            axes[i][0] = axes[i - 1][0], axes[i][1] = axes[i - 1][1];
        axes[i][0] = stride, axes[i][1] = shape[k];
    }
    int64_t span = itemsize;
    for (int i = 0; i < n; ++i) {
        if (axes[i][0] < span) return true;
        span += axes[i][0] * (axes[i][1] - 1);
    }
    return false;
}

inline bool may_overlap_itself(const layout& l) {
    return may_overlap_itself(l.ndim, l.shape, l.strides, l.itemsize);
}

// True when the elements form one C-ordered run: along every axis longer
// than 1, the stride is the size of the axes inside it. Reading from the
// last axis, an axis of length 0 ends the test with true.
inline bool c_contiguous(int ndim, const int64_t* shape, const int64_t* strides, int64_t itemsize) {
    int64_t step = itemsize;
    for (int k = ndim - 1; k >= 0; --k) {
        if (shape[k] == 0) return true;
        if (shape[k] != 1 && strides[k] != step) return false;
        step *= shape[k];
    }
    return true;
}

inline bool c_contiguous(const layout& l) {
    return c_contiguous(l.ndim, l.shape, l.strides, l.itemsize);
}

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
