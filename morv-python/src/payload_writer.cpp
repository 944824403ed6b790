// PbzxWriter: writes a PBZX stream into a file, chunk by chunk, with the interpreter lock held.

#include <optional>

#include "binding.hpp"
#include "classes.hpp"
#include "pbzx/writer.hpp"

namespace morvpy {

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

// A chunk size of zero would never fill a chunk.
struct ChunkSize {
    std::uint64_t bytes = 0;
};

template <>
struct Arg<ChunkSize> {
    static constexpr bool required = true;
    static bool convert(PyObject* obj, const char* name, ChunkSize& out) { return convert_u64(obj, name, out.bytes); }
    static bool check(const ChunkSize& size, const char*) {
        if (size.bytes != 0) return true;
        PyErr_SetString(PyExc_ValueError, "chunk_size must be at least 1");
        return false;
    }
};

namespace {

using Writer = Class<WriterSlot, "PbzxWriter", type_PbzxWriter, ClassKind::Writer>;

PyTypeObject* g_type = nullptr;

// The file is created (or truncated) at once; its failure is a plain I/O error, not a PBZX one.
morv::Result<std::unique_ptr<WriterSlot>> create(const std::string& path, std::optional<ChunkSize> chunk_size,
                                                 std::optional<std::uint32_t> level) {
    auto created =
        pbzx::PbzxWriter::create_file(path, chunk_size ? chunk_size->bytes : pbzx::PbzxWriter::kDefaultChunkSize,
                                      level.value_or(pbzx::PbzxWriter::kDefaultCompressionLevel));
    if (!created) return std::unexpected(morv::MorvError::io(std::move(created.error())));
    auto slot = std::make_unique<WriterSlot>();
    slot->writer.emplace(std::move(*created));
    return slot;
}

// Finished either way: on success the returned sink is dropped here, which closes the file; on failure
// the writer (and its file) go with it.
pbzx::Result<void> finish(WriterSlot& slot) {
    pbzx::PbzxWriter writer = std::move(*slot.writer);
    slot.writer.reset();
    auto finished = std::move(writer).finish();
    if (!finished) return std::unexpected(std::move(finished.error()));
    return {};
}

PyMethodDef methods[] = {
    Writer::method<MORV_DOC("write_cpio($self, data)", "Write CPIO data to the PBZX archive."), Borrow::Exclusive>(
        [](WriterSlot& slot, ByteView data) { return slot.writer->write_cpio(data); }),
    Writer::method<MORV_DOC("finish($self)", "Finalize the PBZX archive. Must be called when done writing."),
                   Borrow::Take>([](WriterSlot& slot) { return finish(slot); }),
    {nullptr},
};

PyGetSetDef getset[] = {
    Writer::getter<Borrow::Exclusive>("total_written", "Total bytes written so far.",
                                      [](const WriterSlot& slot) { return slot.writer->total_written(); }),
    {nullptr},
};

constexpr char kDoc[] = MORV_DOC("PbzxWriter(path, chunk_size=None, compression_level=None)",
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
        return Writer::make_type(kDoc, methods, getset, Writer::repr(),
                                 Writer::constructor<kDoc>([](const HostPath& path, std::optional<ChunkSize> chunk_size,
                                                              std::optional<std::uint32_t> level) {
                                     return create(path.bytes, chunk_size, level);
                                 }));
    });
}

}  // namespace morvpy
