// PNG's row filters, undone in place; see png.hpp.
#include "kernels/png.hpp"

#include <cstdlib>

namespace vesk {

namespace {

// Works in int because a + b - c spans -255 to 510. With a = 10, b = 20 and c = 15, p is 15, the
// distances are 5, 5 and 0, and c is returned.
inline uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

void png_unfilter(uint8_t* data, int64_t rows, int64_t row_bytes, int64_t bpp) {
    const int64_t stride = row_bytes + 1;
    for (int64_t y = 0; y < rows; ++y) {
        // Skips the type byte, so x[-1] is the row's filter type and up[i] is the byte directly
        // above x[i].
        uint8_t* const x = data + y * stride + 1;
        const uint8_t* const up = y ? x - stride : nullptr;
        // Keeps the head loops inside a row shorter than one pixel.
        const int64_t head = bpp < row_bytes ? bpp : row_bytes;
        switch (x[-1]) {
            case 1:
                // Must run upwards: x[i - bpp] has to be undone before x[i] uses it.
                for (int64_t i = bpp; i < row_bytes; ++i) x[i] = uint8_t(x[i] + x[i - bpp]);
                break;
            case 2:
                if (up)
                    for (int64_t i = 0; i < row_bytes; ++i) x[i] = uint8_t(x[i] + up[i]);
                break;
            case 3:
                for (int64_t i = 0; i < head; ++i) x[i] = uint8_t(x[i] + (up ? up[i] >> 1 : 0));
                // The sum is an int, so its ninth bit survives until the shift: 200 and 100 give
                // 150.
                for (int64_t i = bpp; i < row_bytes; ++i)
                    x[i] = uint8_t(x[i] + ((x[i - bpp] + (up ? up[i] : 0)) >> 1));
                break;
            case 4:
                if (!up) {  // the row above is all zeros: Paeth picks a
                    for (int64_t i = bpp; i < row_bytes; ++i) x[i] = uint8_t(x[i] + x[i - bpp]);
                    break;
                }
                // With a and c both 0 the Paeth distances are b, 0 and b, so b is the prediction.
                for (int64_t i = 0; i < head; ++i) x[i] = uint8_t(x[i] + up[i]);
                for (int64_t i = bpp; i < row_bytes; ++i)
                    x[i] = uint8_t(x[i] + paeth(x[i - bpp], up[i], up[i - bpp]));
                break;
            default:
                break;
        }
    }
}

bool png_filter_types_valid(const uint8_t* data, int64_t rows, int64_t row_bytes) {
    for (int64_t y = 0; y < rows; ++y)
        if (data[y * (row_bytes + 1)] > 4) return false;
    return true;
}

}  // namespace vesk
