/*
 * Copies n elements, in the order a c_walk visits them, into one packed run at out.
 */
#include "strided.hpp"

#include <cstring>

namespace vesk::strided {

void gather(const char* first, const layout& l, int64_t n, char* out) {
    c_walk<const char> w(first, l);
    if (l.itemsize == 1) {  // bytes: no call per element
        for (int64_t i = 0; i < n; ++i, w.next()) out[i] = *w.get();
        return;
    }
    // memcpy lets elements lie at any alignment.
    for (int64_t i = 0; i < n; ++i, w.next())
        std::memcpy(out + i * l.itemsize, w.get(), static_cast<size_t>(l.itemsize));
}

}  // namespace vesk::strided
