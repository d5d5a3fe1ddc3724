// Entropy coders of lossless coding, version 2: the byte and bit streams
// under the context model of lossless_v2.hpp.
//
// Every reader here is bounded: it reads nothing outside the bytes it was
// given, returns zeros past their end and remembers that it ran out
// (`overrun`), so a decoder fed a damaged stream still writes every sample
// and finishes in time, then reports the stream bad.
//
// Bits (bit_writer / bit_reader). Bits go most significant first into
// bytes; the last byte is padded with zeros.
//
// rANS (rans_encoder / rans_decoder). One 32-bit state x, kept in [2^16,
// 2^32), 16-bit words out and in, least significant byte first;
// frequencies in units of 2^-12 (each at least 1, adding up to 4096). A
// symbol of start s and frequency f is coded, last symbol first, as
//
//   if x >= 2^20 * f: put the word x mod 2^16; x >>= 16
//   x = (x / f) * 4096 + (x mod f) + s
//
// and the encoder ends by putting x as two words, the high one first; its
// words are then reversed, so that the decoder reads forward:
//
//   x = the first word * 2^16 + the second
//   slot = x mod 4096; the symbol whose [s, s + f) holds slot;
//   x = f * (x >> 12) + slot - s; if x < 2^16: x = x * 2^16 + next word
//
// A stream is sound when the decoder ends with x = 2^16 having read every
// word.
//
// Binary range coder (range_encoder / range_decoder). A 32-bit range and a
// 64-bit low with carry into the bytes already out; probabilities of a 0 in
// 12 bits, each adapting by 1/32 of its distance to the bit seen:
//
//   bound = (range >> 12) * p
//   bit 0: range = bound; p += (4096 - p) >> 5
//   bit 1: low += bound; range -= bound; p -= p >> 5
//   while range < 2^24: shift a byte out of low; range <<= 8
//
// The encoder flushes five bytes of low; the decoder starts from the first
// five bytes (the first is always 0) and is sound when it has read no byte
// past the stream's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#define VESK_ENTROPY_INLINE inline __attribute__((always_inline))

namespace vesk::entropy {

constexpr int prob_bits = 12;  // rANS frequencies and binary probabilities
constexpr uint32_t prob_one = 1u << prob_bits;
constexpr uint32_t rans_low = 1u << 16;
constexpr int adapt_shift = 5;

// --- bits ------------------------------------------------------------------------------

class bit_writer {
public:
    explicit bit_writer(std::vector<uint8_t>& out) : out_(out) {}
    // The low n bits of v (n <= 32).
    VESK_ENTROPY_INLINE void put(uint32_t v, int n) {
        if (n == 0) return;
        acc_ = (acc_ << n) | (uint64_t(v) & ((uint64_t(1) << n) - 1));
        fill_ += n;
        while (fill_ >= 8) {
            fill_ -= 8;
            out_.push_back(static_cast<uint8_t>(acc_ >> fill_));
        }
    }
    // n zero bits then a one (n may be large).
    void put_unary(uint32_t n) {
        while (n >= 24) put(0, 24), n -= 24;
        put(1, int(n) + 1);
    }
    void flush() {
        if (fill_ > 0) out_.push_back(static_cast<uint8_t>(acc_ << (8 - fill_)));
        fill_ = 0;
        acc_ = 0;
    }

private:
    std::vector<uint8_t>& out_;
    uint64_t acc_ = 0;
    int fill_ = 0;
};

class bit_reader {
public:
    bit_reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) { refill(); }
    // The next n bits (n <= 32).
    VESK_ENTROPY_INLINE uint32_t get(int n) {
        if (n == 0) return 0;
        if (fill_ < n) refill();
        const uint32_t v = static_cast<uint32_t>((acc_ >> (64 - n)));
        acc_ <<= n;
        fill_ -= n;
        return v;
    }
    // The count of zero bits before the next one bit, both read; once more
    // than limit zeros are read it stops and returns their count (> limit).
    VESK_ENTROPY_INLINE uint32_t get_unary(uint32_t limit) {
        uint32_t n = 0;
        for (;;) {
            if (fill_ < 32) refill();
            const uint64_t top = acc_ >> 32;
            if (top) {
                const int z = __builtin_clzll(top) - 32;
                acc_ <<= z + 1;
                fill_ -= z + 1;
                return n + uint32_t(z);
            }
            acc_ <<= 32;
            fill_ -= 32;
            n += 32;
            if (n > limit) return n;
        }
    }
    // True when bits past the end were read.
    bool past_end() const { return 8 * past_ > uint64_t(fill_ < 0 ? 0 : fill_); }

private:
    VESK_ENTROPY_INLINE void refill() {
        while (fill_ <= 56) {
            uint64_t b = 0;
            if (p_ < end_) {
                b = *p_++;
            } else {
                ++past_;
            }
            acc_ |= b << (56 - fill_);
            fill_ += 8;
        }
    }
    const uint8_t* p_;
    const uint8_t* end_;
    uint64_t acc_ = 0;
    int fill_ = 0;
    uint64_t past_ = 0;  // zero bytes taken past the end
};

// --- rANS ------------------------------------------------------------------------------

class rans_encoder {
public:
    // Codes a symbol; symbols go in last first.
    VESK_ENTROPY_INLINE void put(uint32_t start, uint32_t freq) {
        if (uint64_t(x_) >= (uint64_t(rans_low >> prob_bits) << 16) * freq) {
            rev_.push_back(static_cast<uint16_t>(x_));
            x_ >>= 16;
        }
        x_ = ((x_ / freq) << prob_bits) + (x_ % freq) + start;
    }
    // The stream, in the decoder's order, appended to out.
    void finish(std::vector<uint8_t>& out) {
        rev_.push_back(static_cast<uint16_t>(x_));
        rev_.push_back(static_cast<uint16_t>(x_ >> 16));
        for (auto it = rev_.rbegin(); it != rev_.rend(); ++it) {
            out.push_back(static_cast<uint8_t>(*it));
            out.push_back(static_cast<uint8_t>(*it >> 8));
        }
        rev_.clear();
        x_ = rans_low;
    }

private:
    uint32_t x_ = rans_low;
    std::vector<uint16_t> rev_;
};

class rans_decoder {
public:
    rans_decoder(const uint8_t* p, size_t n) : p_(p), end_(p + (n & ~size_t(1))), odd_(n & 1) {
        x_ = next() << 16;
        x_ |= next();
    }
    VESK_ENTROPY_INLINE uint32_t slot() const { return x_ & (prob_one - 1); }
    VESK_ENTROPY_INLINE void advance(uint32_t start, uint32_t freq) {
        x_ = freq * (x_ >> prob_bits) + slot() - start;
        if (x_ < rans_low) x_ = (x_ << 16) | next();
    }
    bool sound() const { return x_ == rans_low && p_ == end_ && !past_ && !odd_; }

private:
    VESK_ENTROPY_INLINE uint32_t next() {
        if (p_ < end_) {
            const uint32_t w = uint32_t(p_[0]) | uint32_t(p_[1]) << 8;
            p_ += 2;
            return w;
        }
        past_ = true;
        return 0;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool odd_;
    uint32_t x_ = 0;
    bool past_ = false;
};

// --- the adaptive binary range coder ---------------------------------------------------

VESK_ENTROPY_INLINE void adapt(uint16_t& p, int bit) {
    if (bit)
        p = static_cast<uint16_t>(p - (p >> adapt_shift));
    else
        p = static_cast<uint16_t>(p + ((prob_one - p) >> adapt_shift));
}

class range_encoder {
public:
    explicit range_encoder(std::vector<uint8_t>& out) : out_(out) {}
    VESK_ENTROPY_INLINE void put(uint16_t& p, int bit) {
        const uint32_t bound = (range_ >> prob_bits) * p;
        if (bit) {
            low_ += bound;
            range_ -= bound;
        } else {
            range_ = bound;
        }
        adapt(p, bit);
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
    void finish() {
        for (int i = 0; i < 5; ++i) shift_low();
    }

private:
    void shift_low() {
        if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            if (started_) out_.push_back(static_cast<uint8_t>(cache_ + carry));
            for (; pending_; --pending_) out_.push_back(static_cast<uint8_t>(0xFF + carry));
            cache_ = static_cast<uint8_t>(low_ >> 24);
            started_ = true;
        } else {
            ++pending_;
        }
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }
    std::vector<uint8_t>& out_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    bool started_ = false;
    uint64_t pending_ = 0;
};

class range_decoder {
public:
    range_decoder(const uint8_t* p, size_t n) : p_(p), end_(p + n) {
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    }
    VESK_ENTROPY_INLINE int get(uint16_t& p) {
        const uint32_t bound = (range_ >> prob_bits) * p;
        int bit;
        if (code_ < bound) {
            range_ = bound;
            bit = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 1;
        }
        adapt(p, bit);
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
        }
        return bit;
    }
    bool sound() const { return !past_; }

private:
    VESK_ENTROPY_INLINE uint32_t next() {
        if (p_ < end_) return *p_++;
        past_ = true;
        return 0;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    uint32_t code_ = 0, range_ = 0xFFFFFFFFu;
    bool past_ = false;
};

// --- frequency tables ------------------------------------------------------------------

// Scales counts[0..n) to frequencies that add up to 4096, every symbol
// with a count keeping at least 1 and every other 0; all counts zero gives
// symbol 0 the whole range.
void normalise(const uint32_t* counts, int n, uint16_t* freq);

// A table of n <= 32 frequencies as bytes: a 32-bit mask of the symbols
// present, then each present symbol's frequency - 1 in 12 bits, packed
// most significant first; a mask of one symbol stores no frequency.
void put_table(const uint16_t* freq, int n, std::vector<uint8_t>& out);
// Reads a table written by put_table; false (freq undefined) when the
// bytes end early or the frequencies do not add up to 4096.
bool get_table(const uint8_t*& p, const uint8_t* end, int n, uint16_t* freq);

}  // namespace vesk::entropy
