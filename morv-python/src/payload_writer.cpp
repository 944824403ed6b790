// PbzxWriter: writes a PBZX stream into a file, chunk by chunk, with the interpreter lock held.

#include <optional>

#include "binding.hpp"
#include "classes.hpp"
#include "pbzx/writer.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "PbzxWriter";

// The writer in its slot. A writer dropped without finish still pushes out what its buffer holds, since
// the format has no end marker and the chunks written so far make a complete stream; that flush has no
// caller to report to, so its failure is reported as unraisable. A writer whose earlier write failed
// already raised that error and is dropped quietly.
struct WriterSlot {
    std::optional<pbzx::PbzxWriter> writer;

    ~WriterSlot() {
        if (!writer || writer->failed()) return;
        auto flushed = writer->flush();
        if (flushed) return;
        PyObject* pending = PyErr_GetRaisedException();
        raise(morv::MorvError(std::move(flushed.error())));
        PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(pending);
    }
};

using Self = StatefulObject<WriterSlot>;

PyTypeObject* g_type = nullptr;

Self* self_of(PyObject* self) { return as_stateful<WriterSlot>(self); }

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}, {"chunk_size", false}, {"compression_level", false}};
        PyObject* argv[3];
        if (!match_args_tuple("PbzxWriter()", args, kwargs, params, argv)) return nullptr;
        std::string path;
        std::uint64_t chunk_size = pbzx::PbzxWriter::kDefaultChunkSize;
        std::uint32_t level = pbzx::PbzxWriter::kDefaultCompressionLevel;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        if (argv[1] && argv[1] != Py_None && !convert_u64(argv[1], "chunk_size", chunk_size)) return nullptr;
        if (argv[2] && argv[2] != Py_None && !convert_u32(argv[2], "compression_level", level)) return nullptr;
        if (chunk_size == 0) {
            PyErr_SetString(PyExc_ValueError, "chunk_size must be at least 1");
            return nullptr;
        }
        // The file is created (or truncated) at once; its failure is a plain I/O error, not a PBZX one.
        auto created = pbzx::PbzxWriter::create_file(path, chunk_size, level);
        if (!created) return raise(morv::MorvError::io(std::move(created.error())));
        auto slot = std::make_unique<WriterSlot>();
        slot->writer.emplace(std::move(*created));
        return make_stateful(type, std::move(slot));
    });
}

PyObject* writer_write_cpio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"data"}};
        PyObject* argv[1];
        if (!match_args("PbzxWriter.write_cpio()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string_view data;
        if (!convert_bytes(argv[0], "data", data)) return nullptr;
        if (!obj->inner) return raise_finished(kName);
        auto written =
            obj->inner->writer->write_cpio(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        if (!written) return raise(morv::MorvError(std::move(written.error())));
        Py_RETURN_NONE;
    });
}

PyObject* writer_finish(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::unique_ptr<WriterSlot> slot = std::move(obj->inner);
        if (!slot) return raise_finished(kName);
        pbzx::PbzxWriter writer = std::move(*slot->writer);
        slot->writer.reset();
        // Finished either way: on success the returned sink is dropped here, which closes the file; on
        // failure the writer (and its file) go with `writer`.
        auto finished = std::move(writer).finish();
        if (!finished) return raise(morv::MorvError(std::move(finished.error())));
        Py_RETURN_NONE;
    });
}

PyObject* get_total_written(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_finished(kName);
        return to_py_u64(obj->inner->writer->total_written());
    });
}

PyObject* writer_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return PyUnicode_FromString(obj->inner ? "PbzxWriter(open)" : "PbzxWriter(finished)");
    });
}

PyMethodDef methods[] = {
    {"write_cpio", fastcall(writer_write_cpio), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("write_cpio($self, data)", "Write CPIO data to the PBZX archive.")},
    {"finish", writer_finish, METH_NOARGS,
     MORV_DOC("finish($self)", "Finalize the PBZX archive. Must be called when done writing.")},
    {nullptr},
};

PyGetSetDef getset[] = {
    {"total_written", get_total_written, nullptr, "Total bytes written so far.", nullptr},
    {nullptr},
};

const char kDoc[] = MORV_DOC("PbzxWriter(path, chunk_size=None, compression_level=None)",
                             "PBZX archive writer.\n"
                             "\n"
                             "Example::\n"
                             "\n"
                             "    writer = morv.PbzxWriter(\"output.pbzx\")\n"
                             "    writer.write_cpio(cpio_data)\n"
                             "    writer.finish()");

}  // namespace

PyTypeObject* type_PbzxWriter() {
    return once_type(g_type, [] {
        return make_stateful_type<WriterSlot>(kName, kDoc, methods, getset, writer_repr, nullptr, writer_new);
    });
}

}  // namespace morvpy
