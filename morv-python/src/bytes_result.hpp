#pragma once
// Whole-object reads straight into the bytes object they return. The object is sized from the record
// (a file's size in its catalog record or inode, an entry's declared size), filled by the reader through
// a SpanSink, and cut to what the reader delivered; no other code sees it before it is returned, so it
// may be filled with the interpreter lock released. A size that no bytes object can have goes the
// reader's own road (its byte vector, then a copy), which gives that reader's result or error.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "binding.hpp"
#include "common/memory.hpp"
#include "common/span_sink.hpp"

namespace morvpy {

class BytesResult {
public:
    // A bytes object of `capacity` bytes, its contents not yet written; none (and no exception set)
    // when that many bytes cannot be had, none with the exception set when CPython fails otherwise.
    static std::optional<BytesResult> allocate(std::uint64_t capacity) {
        // Room that CPython's bytes object needs besides its data.
        constexpr std::uint64_t kHeader = 64;
        if (capacity > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - kHeader || !common::fits_in_memory(capacity))
            return std::nullopt;
        PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        if (!obj) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
            return std::nullopt;
        }
        return BytesResult(obj, static_cast<std::size_t>(capacity));
    }

    BytesResult(BytesResult&& other) noexcept
        : obj_(std::exchange(other.obj_, nullptr)), sink_(std::move(other.sink_)) {}
    BytesResult& operator=(BytesResult&&) = delete;
    ~BytesResult() { Py_XDECREF(obj_); }

    common::SpanSink& sink() { return sink_; }

    // The object cut to the bytes written; nullptr with an exception set when cutting fails.
    PyObject* finish() {
        PyObject* obj = std::exchange(obj_, nullptr);
        const auto filled = static_cast<Py_ssize_t>(sink_.filled());
        if (filled != PyBytes_GET_SIZE(obj) && _PyBytes_Resize(&obj, filled) < 0) return nullptr;
        return obj;
    }

private:
    BytesResult(PyObject* obj, std::size_t size)
        : obj_(obj), sink_(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(obj)), size)) {}

    PyObject* obj_;
    common::SpanSink sink_;
};

// Reads one object into a bytes object of `capacity` bytes: `fill(sink)` streams it (and returns the
// reader's Result), with the interpreter lock released when `Release`. When no bytes object of that
// capacity can be had, `whole()` (the reader's own whole-object read, run the same way) gives the result.
template <bool Release, class Fill, class Whole>
PyObject* read_into_bytes(std::uint64_t capacity, Fill&& fill, Whole&& whole) {
    auto run = [](auto&& work) {
        if constexpr (Release) return without_gil(work);
        else return work();
    };
    std::optional<BytesResult> out = BytesResult::allocate(capacity);
    if (!out) {
        if (PyErr_Occurred()) return nullptr;
        return to_python(run([&] { return whole(); }));
    }
    auto done = run([&] { return fill(static_cast<common::Sink&>(out->sink())); });
    if (!done) return raise(morv::MorvError(std::move(done.error())));
    return out->finish();
}

}  // namespace morvpy
