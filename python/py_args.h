// Argument types and checks shared by every part of the zmsdk binding.
//
// Every array argument passes checkedArrayData before its memory reaches the
// facade, and every address argument passes addressArg: one check each, in
// one place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace zmpy {

namespace py = pybind11;

// A file path argument: str (passed as UTF-8), bytes (passed as they are)
// or any os.PathLike (pathlib.Path), taken through os.fspath. pybind11's own
// string caster also takes a bytearray, which must instead reach the forms
// that take encoded image bytes.
struct FilePath {
    std::string text;
};

}  // namespace zmpy

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zmpy::FilePath> {
    PYBIND11_TYPE_CASTER(zmpy::FilePath, const_name("Union[str, bytes, os.PathLike]"));

    bool load(handle src, bool /*convert*/) {
        const bool pathLike = PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
                              PyObject_HasAttrString(src.ptr(), "__fspath__");
        if (!pathLike) return false;
        // os.fspath: str and bytes as they are, a path object's own text.
        const object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
        if (!path) {
            PyErr_Clear();
            return false;
        }
        if (PyUnicode_Check(path.ptr())) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
            if (utf8 == nullptr) {  // e.g. lone surrogates: not a path we can pass on
                PyErr_Clear();
                return false;
            }
            value.text.assign(utf8, static_cast<std::size_t>(size));
            return true;
        }
        value.text.assign(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace zmpy {

// An array argument: C-contiguous, converted (copied when needed) to T, so a
// strided view or an array of another element type is read in row-major order.
template <typename T>
using ArrayArg = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The one check every array argument passes before its memory reaches the
// facade: an array holding fewer than `bytesRead` bytes raises ValueError
// naming both counts.
template <typename T>
void requireBytes(const ArrayArg<T>& array, std::size_t bytesRead) {
    const auto held = static_cast<std::size_t>(array.nbytes());
    if (held < bytesRead) {
        throw py::value_error("array has fewer bytes than the call reads: the array holds " + std::to_string(held) +
                              " bytes, the call reads " + std::to_string(bytesRead));
    }
}

// For memory the facade takes as writable: a read-only array raises
// ValueError "array is not writeable" (with how to mend it) first. Returns
// the first element; the array keeps the memory alive for the call.
template <typename T>
T* checkedArrayData(ArrayArg<T>& array, std::size_t bytesRead) {
    if (!array.writeable()) {
        throw py::value_error(
            "array is not writeable. The call hands the array's memory to the library as writable memory: pass "
            "a writable copy instead, np.array(x)");
    }
    T* data = array.mutable_data();
    requireBytes(array, bytesRead);
    return data;
}

// For memory that is only read: a read-only array is accepted.
template <typename T>
const T* checkedReadData(const ArrayArg<T>& array, std::size_t bytesRead) {
    requireBytes(array, bytesRead);
    return array.data();
}

// An image's pixel grid: `rows` rows of `columns` pixels.
struct PixelGrid {
    std::size_t rows = 0;
    std::size_t columns = 0;
};

inline std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// The pixel grid an array holds by its shape, for pixels of `channels`
// bytes: (rows, columns, channels), or (rows, columns x channels) with the
// rows packed in two dimensions ((rows, columns) for one byte a pixel). A
// flat array has no grid (std::nullopt: only its byte count can be checked);
// any other shape raises ValueError naming it.
template <typename T>
std::optional<PixelGrid> pixelGridOf(const ArrayArg<T>& array, std::size_t channels) {
    const auto dim = [&](py::ssize_t i) { return static_cast<std::size_t>(array.shape(i)); };
    if (array.ndim() == 1) return std::nullopt;
    if (array.ndim() == 3 && dim(2) == channels) return PixelGrid{dim(0), dim(1)};
    if (array.ndim() == 2 && dim(1) % channels == 0) return PixelGrid{dim(0), dim(1) / channels};
    throw py::value_error("an array of shape " + shapeText(array) + " holds no image of " +
                          std::to_string(channels) + "-byte pixels: expected (height, width, " +
                          std::to_string(channels) + "), (height, width x " + std::to_string(channels) +
                          ") or a flat array");
}

// ValueError naming both when an array's shape disagrees with the image a
// call reads from it: `grid` of pixels of `channels` bytes. A flat array
// passes (its byte count is checked by requireBytes).
template <typename T>
void requirePixelGrid(const ArrayArg<T>& array, PixelGrid grid, std::size_t channels) {
    const std::optional<PixelGrid> held = pixelGridOf(array, channels);
    if (!held || (held->rows == grid.rows && held->columns == grid.columns)) return;
    throw py::value_error("the array's shape " + shapeText(array) + " disagrees with the image the call reads, " +
                          std::to_string(grid.columns) + " pixels wide and " + std::to_string(grid.rows) +
                          " high (" + std::to_string(channels) + " bytes a pixel): expected shape (" +
                          std::to_string(grid.rows) + ", " + std::to_string(grid.columns) +
                          (channels == 1 ? std::string() : ", " + std::to_string(channels)) + ")");
}

// Bytes of a packed image of `width` x `height` pixels of `channels` bytes,
// in 64 bits; ValueError when that does not fit (the product is checked
// before it is formed).
inline std::size_t imageBytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    const std::uint64_t limit = std::numeric_limits<std::size_t>::max();
    if (width != 0 && (height > limit / width || (height != 0 && channels > limit / (width * height)))) {
        throw py::value_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels is beyond addressable memory");
    }
    return static_cast<std::size_t>(width * height * channels);
}

// An address argument: memory the caller owns and vouches for (a fast form for
// trusted callers: nothing can check its size). Address 0 is refused before
// any work with std::runtime_error "address 0 is not a buffer" (RuntimeError
// in Python, the type the image library's own refusal of a null buffer
// arrives as).
inline unsigned char* addressArg(std::uint64_t address) {
    if (address == 0) {
        throw std::runtime_error("address 0 is not a buffer");
    }
    return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(address));
}

}  // namespace zmpy
