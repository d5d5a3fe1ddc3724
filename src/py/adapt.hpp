// Shared conventions of the Python-facing adaptors of both extensions,
// vesk_cpp (src/main.cpp, src/py) and vesk._native (src/native).
//
// Array parameters are taken as arr<T> (array_t<T, forcecast>, with the
// caster of py/caster.hpp): an argument that already is an array of T in
// native byte order arrives as that array, anything else as a converted
// copy. Buffers of bytes are held as bytes_in and bytes_out for the call.
// vesk._native takes its integers as `integer`, whose values beyond int64_t
// are refused by the range checks like any other value out of range, and
// computes sizes from them with checked arithmetic (times, plus). The
// adaptors check everything before a kernel writes anything, raising
// pybind11's own exceptions and messages where pybind11 would, then hand
// pointers and counts to the kernel.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/strided.hpp"
#include "py/caster.hpp"

namespace vesk::adapt {

namespace py = pybind11;

template <class T>
using arr = py::array_t<T, py::array::forcecast>;
template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;

// ValueError with the given message.
[[noreturn]] inline void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// An integer argument: any object with __index__, its value clamped to
// int64_t. A value beyond int64_t becomes INT64_MIN or INT64_MAX, which
// every range check then refuses with ValueError, where a plain int64_t
// parameter would refuse it with TypeError.
struct integer {
    int64_t v = 0;
    operator int64_t() const { return v; }
};

// a * b and a + b, refused with ValueError ("`what` is too large") when
// they pass int64_t.
inline int64_t times(int64_t a, int64_t b, const std::string& what) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) refuse(what + " is too large");
    return r;
}
inline int64_t plus(int64_t a, int64_t b, const std::string& what) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) refuse(what + " is too large");
    return r;
}

// A contiguous run of bytes of a buffer argument, held for the call;
// `what` names it in refusals.
class bytes_in {
public:
    bytes_in(const py::buffer& b, const char* what) : info_(b.request()) {
        if (!PyBuffer_IsContiguous(info_.view(), 'C'))
            refuse(std::string(what) + " is not one contiguous run of bytes");
    }
    int64_t size() const { return int64_t(info_.size) * int64_t(info_.itemsize); }
    const uint8_t* data() const { return static_cast<const uint8_t*>(info_.ptr); }

protected:
    py::buffer_info info_;
};

// A writable one.
class bytes_out : public bytes_in {
public:
    bytes_out(const py::buffer& b, const char* what) : bytes_in(b, what) {
        if (info_.readonly) refuse(std::string(what) + " is read-only");
    }
    uint8_t* data() { return static_cast<uint8_t*>(info_.ptr); }
};

// ValueError unless b holds n bytes.
inline void need_size(const bytes_in& b, int64_t n, const std::string& what) {
    if (b.size() != n)
        refuse(what + " holds " + std::to_string(b.size()) + " bytes, not " + std::to_string(n));
}

// The array as one C-ordered run of T: the array itself when it already is
// one, otherwise a C-ordered copy.
template <class T>
carr<T> c_order(const py::array& a) {
    return carr<T>(a);
}

// The first n elements of a in C order, as one C-ordered run: the array
// itself when it already is one or holds no more than n elements, otherwise
// a copy of those n elements only. An input far larger than the work (a
// broadcast view of 2^60 elements, say) is never copied whole.
template <class T>
carr<T> c_prefix(const py::array& a, py::ssize_t n) {
    if (a.size() <= n || (a.flags() & py::array::c_style)) return c_order<T>(a);
    return carr<T>(a.attr("flat")[py::slice(0, n, 1)]);
}

// Copies src into dst element by element, through both arrays' strides.
inline void copy_into(const py::array& dst, const py::array& src) {
    if (py::detail::npy_api::get().PyArray_CopyInto_(dst.ptr(), src.ptr()) < 0)
        throw py::error_already_set();
}

// An in-place target as one C-ordered run. When the caller's array is not
// one, the kernel works on a copy and finish() copies the results back, so
// the caller sees the same result as for contiguous input. The caller's
// writeability is checked before this is made.
template <class T>
class c_target {
public:
    explicit c_target(arr<T>& a) : user_(a), work_(c_order<T>(a)) {}
    T* data() { return work_.mutable_data(); }
    void finish() {
        if (work_.ptr() != user_.ptr()) copy_into(user_, work_);
    }

private:
    arr<T>& user_;
    carr<T> work_;
};

// n values of T at p, presented at an address aligned for T: p itself, or an
// aligned copy when p is not (an array or buffer taken at an odd byte
// offset), which put_back() copies into p after an in-place kernel.
template <class T>
class aligned_run {
public:
    aligned_run(const void* p, std::size_t n)
        : user_(p), n_(n), copied_(reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) {
        if (copied_) {
            copy_.resize(n);
            if (n) std::memcpy(copy_.data(), p, n * sizeof(T));
        }
    }
    T* data() { return copied_ ? copy_.data() : static_cast<T*>(const_cast<void*>(user_)); }
    void put_back() {
        if (copied_ && n_) std::memcpy(const_cast<void*>(user_), copy_.data(), n_ * sizeof(T));
    }

private:
    const void* user_;
    std::size_t n_;
    bool copied_;
    std::vector<T> copy_;
};

// ValueError "array has incorrect number of dimensions: N; expected D"
// unless a has D axes.
template <int D>
void need_ndim(const py::array& a) {
    if (a.ndim() != D)
        throw std::domain_error("array has incorrect number of dimensions: " +
                                std::to_string(a.ndim()) + "; expected " + std::to_string(D));
}

// ValueError "array is not writeable" unless a is.
inline void need_writeable(const py::array& a) {
    if (!a.writeable()) throw std::domain_error("array is not writeable");
}

// IndexError unless a has at least K axes ("too many indices for an array:
// K (ndim = N)") and element (0, ..., 0) of the first K exists ("index 0 is
// out of bounds for axis k with size 0", the first empty axis).
template <int K = 1>
void need_first_element(const py::array& a) {
    if (a.ndim() < K)
        throw py::index_error("too many indices for an array: " + std::to_string(K) +
                              " (ndim = " + std::to_string(a.ndim()) + ")");
    for (int k = 0; k < K; ++k)
        if (a.shape(k) == 0)
            throw py::index_error("index 0 is out of bounds for axis " + std::to_string(k) +
                                  " with size 0");
}

// True when a's data lie at an address aligned for its items, as NumPy
// flags it.
inline bool aligned(const py::array& a) {
    return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// True when a's elements form one C-ordered run, as NumPy flags it: the
// rule of strided::c_contiguous, which NumPy applies whenever it makes or
// reshapes an array (it differs only for some arrays without elements).
inline bool numpy_c_contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

// The shape, strides and item size of a.
inline strided::layout layout_of(const py::array& a) {
    if (a.ndim() > strided::max_dims) throw std::length_error("array has too many axes");
    strided::layout l;
    l.ndim = static_cast<int>(a.ndim());
    l.itemsize = a.itemsize();
    for (int k = 0; k < l.ndim; ++k) l.shape[k] = a.shape(k), l.strides[k] = a.strides(k);
    return l;
}

// The shape, strides and item size of a buffer.
inline strided::layout layout_of(const py::buffer_info& v) {
    if (v.ndim > strided::max_dims) throw std::length_error("buffer has too many axes");
    strided::layout l;
    l.ndim = static_cast<int>(v.ndim);
    l.itemsize = v.itemsize;
    for (int k = 0; k < l.ndim; ++k) l.shape[k] = v.shape[k], l.strides[k] = v.strides[k];
    return l;
}

// ValueError unless an array of `have` elements holds the `need` the work
// touches; `what` names the argument.
inline void need_elements(py::ssize_t have, py::ssize_t need, const char* what) {
    if (have < need)
        refuse(std::string(what) + " has " + std::to_string(have) + " elements, but " +
               std::to_string(need) + " are needed");
}

// "(2, 3, 4)" for an array's shape, for messages.
inline std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i) s += ", ";
        s += std::to_string(a.shape(i));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

}  // namespace vesk::adapt

namespace pybind11::detail {

template <>
struct type_caster<vesk::adapt::integer> {
    PYBIND11_TYPE_CASTER(vesk::adapt::integer, const_name("int"));

    bool load(handle src, bool) {
        if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
        object i = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!i) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.v = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : int64_t(v);
        return true;
    }

    static handle cast(vesk::adapt::integer src, return_value_policy, handle) {
        return PyLong_FromLongLong(src.v);
    }
};

}  // namespace pybind11::detail
