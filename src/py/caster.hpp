// The argument caster of array_t<T, forcecast> for the element types the
// module takes. An argument that already is a plain array of T in native
// byte order is taken as it is, at the cost of two pointer tests; anything
// else goes through NumPy's conversion as usual. The caster also starts
// empty rather than with a fresh empty array, so small calls pay for
// neither.
//
// Every translation unit that binds or calls functions taking these arrays
// includes this header (through py/adapt.hpp), so that all see the same
// caster.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace pybind11::detail {

template <class T>
struct vesk_array_caster {
    using type = array_t<T, array::forcecast>;

    bool load(handle src, bool convert) {
        PyObject* const native = native_descr();
        PyObject* o = src.ptr();
        if (Py_TYPE(o) == npy_api::get().PyArray_Type_ && array_proxy(o)->descr == native) {
            value = reinterpret_borrow<type>(src);
            return true;
        }
        if (!convert && !type::check_(src)) return false;
        value = type::ensure(src);
        return static_cast<bool>(value);
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }

    // NumPy's descriptor of T in native byte order, made on first use. Not a
    // guarded static: making it imports NumPy, which lets other threads run,
    // and a thread that then waited on the guard with the interpreter lock
    // held would never let the first one finish. Threads that race here
    // all store the same descriptor (NumPy keeps one per built-in type).
    static PyObject* native_descr() {
        static std::atomic<PyObject*> descr{nullptr};
        PyObject* d = descr.load(std::memory_order_acquire);
        if (d == nullptr) {
            d = dtype::of<T>().release().ptr();
            descr.store(d, std::memory_order_release);
        }
        return d;
    }

    static constexpr auto name = handle_type_name<type>::name;
    operator type*() { return &value; }
    operator type&() { return value; }
    operator type&&() && { return std::move(value); }
    template <typename T_>
    using cast_op_type = movable_cast_op_type<T_>;

protected:
    type value = reinterpret_borrow<type>(handle());
};

template <>
struct pyobject_caster<vesk_array_caster<std::uint8_t>::type> : vesk_array_caster<std::uint8_t> {};
template <>
struct pyobject_caster<vesk_array_caster<std::int16_t>::type> : vesk_array_caster<std::int16_t> {};
template <>
struct pyobject_caster<vesk_array_caster<std::int32_t>::type> : vesk_array_caster<std::int32_t> {};
template <>
struct pyobject_caster<vesk_array_caster<float>::type> : vesk_array_caster<float> {};

}  // namespace pybind11::detail
