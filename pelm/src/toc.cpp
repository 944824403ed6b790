// Reading and inflating the table of contents, and looking entries up by path.

#include "pelm/toc.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/codec.hpp"

namespace pelm::toc {

namespace {

// The compressed document is streamed through the inflater in pieces of this size (zlib counts input in
// unsigned int), so no buffer is sized by the stored length.
constexpr std::size_t kInputPiece = 1u << 20;
constexpr std::size_t kOutputPiece = 64u << 10;
// Initial capacity of the document; it grows as data arrives, never to the declared length at once.
constexpr std::size_t kInitialDocument = 1u << 20;

XarError toc_zlib(std::string_view detail) { return XarError::decompression(fmt::format("TOC zlib: {}", detail)); }

// Inflates the compressed document at [offset, offset + length) of `source`. The declared inflated
// length bounds the output (a document that inflates past it is refused), and kMaxTocBytes bounds the
// declared length.
Result<std::string> inflate_document(common::ByteSource& source, std::uint64_t offset, std::uint64_t length,
                                     std::uint64_t declared) {
    if (!common::range_within(offset, length, source.size()))
        return std::unexpected(XarError::io(common::short_read()));
    const std::uint64_t limit = std::min(declared, kMaxTocBytes);

    common::codec::ZlibStream z;
    std::string document;
    document.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kInitialDocument)));
    std::vector<std::uint8_t> input(static_cast<std::size_t>(std::min<std::uint64_t>(length, kInputPiece)));
    std::array<std::uint8_t, kOutputPiece> output;
    bool too_long = false;
    auto append = [&](std::span<const std::uint8_t> piece) {
        if (piece.size() > limit - document.size()) {
            too_long = true;
            return false;
        }
        document.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    for (std::uint64_t fed = 0; fed < length;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length - fed, input.size()));
        if (auto r = source.read_exact_at(offset + fed, std::span(input).first(take)); !r)
            return std::unexpected(XarError::io(r.error()));
        fed += take;
        const common::codec::Outcome step = common::codec::pump(z, std::span(input).first(take), output, append);
        if (too_long) {
            if (declared <= kMaxTocBytes)
                return std::unexpected(
                    toc_zlib(fmt::format("document inflates past its declared length of {} bytes", declared)));
            return std::unexpected(toc_zlib(fmt::format("document larger than {} bytes", kMaxTocBytes)));
        }
        if (!step.ok()) return std::unexpected(toc_zlib(step.text()));
        if (step.status == common::codec::Status::End) return document;
    }
    return std::unexpected(toc_zlib(common::codec::status_text(common::codec::Status::CutShort)));
}

}  // namespace

std::string_view to_string(XarFileType type) {
    switch (type) {
        case XarFileType::File: return "file";
        case XarFileType::Directory: return "directory";
        case XarFileType::Symlink: return "symlink";
        case XarFileType::Special: return "special";
    }
    return "file";
}

Result<std::pair<std::vector<XarFile>, std::uint64_t>> parse_toc(common::ByteSource& source, const XarHeader& header) {
    auto document =
        inflate_document(source, header.header_size, header.toc_length_compressed, header.toc_length_uncompressed);
    if (!document) return std::unexpected(std::move(document.error()));
    auto files = parse_toc_xml(*document);
    if (!files) return std::unexpected(std::move(files.error()));
    // An unrepresentable heap start can hold nothing: every read from it fails as beyond the end.
    const std::uint64_t heap_start =
        common::checked_add<std::uint64_t>(header.header_size, header.toc_length_compressed).value_or(UINT64_MAX);
    return std::pair{std::move(*files), heap_start};
}

std::string_view trim_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

const XarFile* find_by_path(const std::vector<XarFile>& files, std::string_view path) {
    const std::string_view wanted = trim_slashes(path);
    for (const XarFile& f : files)
        if (f.path == wanted) return &f;
    return nullptr;
}

}  // namespace pelm::toc
