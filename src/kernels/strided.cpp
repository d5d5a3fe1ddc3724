#include "strided.hpp"

#include <cstring>

namespace vesk::strided {

byte_range extent(const void* first, const layout& l) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(first);
    for (int k = 0; k < l.ndim; ++k)
        if (l.shape[k] == 0) return {p, p};
    int64_t lo = 0, hi = l.itemsize;
    for (int k = 0; k < l.ndim; ++k) {
        const int64_t ext = l.strides[k] * (l.shape[k] - 1);
        (ext < 0 ? lo : hi) += ext;
    }
    return {p + static_cast<uintptr_t>(lo), p + static_cast<uintptr_t>(hi)};
}

bool may_overlap_itself(const layout& l) {
    int64_t axes[max_dims][2];  // |stride| and length of the axes longer than 1
    int n = 0;
    for (int k = 0; k < l.ndim; ++k) {
        if (l.shape[k] == 0) return false;
        if (l.shape[k] < 2) continue;
        // Sorted by stride as they come in: arrays have few axes.
        const int64_t stride = l.strides[k] < 0 ? -l.strides[k] : l.strides[k];
        int i = n++;
        for (; i > 0 && axes[i - 1][0] > stride; --i)
            axes[i][0] = axes[i - 1][0], axes[i][1] = axes[i - 1][1];
        axes[i][0] = stride, axes[i][1] = l.shape[k];
    }
    int64_t span = l.itemsize;
    for (int i = 0; i < n; ++i) {
        if (axes[i][0] < span) return true;
        span += axes[i][0] * (axes[i][1] - 1);
    }
    return false;
}

bool c_contiguous(const layout& l) {
    int64_t step = l.itemsize;
    for (int k = l.ndim - 1; k >= 0; --k) {
        if (l.shape[k] == 0) return true;
        if (l.shape[k] != 1 && l.strides[k] != step) return false;
        step *= l.shape[k];
    }
    return true;
}

void gather(const char* first, const layout& l, int64_t n, char* out) {
    c_walk<const char> w(first, l);
    for (int64_t i = 0; i < n; ++i, w.next())
        std::memcpy(out + i * l.itemsize, w.get(), static_cast<size_t>(l.itemsize));
}

}  // namespace vesk::strided
