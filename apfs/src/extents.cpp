#include "apfs/extents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/checked.hpp"

namespace apfs::extents {

namespace {

// One stretch of the file: `length` bytes at `logical`, read from block `phys` or, for a sparse extent
// (physical block 0, which is the container superblock and never file data), zeros.
struct Piece {
    std::uint64_t logical = 0;
    std::uint64_t length = 0;
    std::uint64_t phys = 0;
};

// What one read of file data asks the source for at most.
constexpr std::uint64_t kReadSlice = 1u << 20;

ApfsError corrupted(std::string text) { return ApfsError::corrupted_data(std::move(text)); }

// The extents as the pieces of the first `size` bytes, or the reason they cannot be: out of order or
// overlapping, reading outside the image, or leaving the end of the file uncovered. Extents wholly past
// the end are preallocated space and hold none of the file's bytes. Checked before the first byte is
// written, so a damaged file never reads as a shorter one.
Result<std::vector<Piece>> plan(std::span<const catalog::FileExtent> extents, std::uint64_t size,
                                std::uint32_t block_size, std::uint64_t source_size) {
    std::vector<Piece> pieces;
    std::uint64_t last_end = 0;    // end of the last extent, preallocated ones included
    std::uint64_t covered = 0;     // end of the last extent that holds some of the file's bytes
    std::uint64_t data_bytes = 0;  // read from the image, over every extent
    for (const auto& extent : extents) {
        const std::uint64_t length = extent.value.length();
        if (length == 0) continue;
        const std::uint64_t start = extent.logical_offset;
        if (start < last_end)
            return std::unexpected(corrupted(
                fmt::format("extent at offset {} overlaps the one before, which ends at {}", start, last_end)));
        auto end = common::checked_add<std::uint64_t>(start, length);
        if (!end) return std::unexpected(corrupted(fmt::format("extent at offset {} is {} bytes long", start, length)));
        if (start >= size) {
            // Space allocated past the end of the file (preallocation: the data stream's alloced_size is
            // larger than its size) holds none of the file's bytes, so it cannot stand in for a missing
            // stretch below the size.
            last_end = *end;
            continue;
        }
        const std::uint64_t take = std::min(*end, size) - start;
        const std::uint64_t phys = extent.value.phys_block;
        if (phys != 0) {
            // Holes cost nothing; everything else comes from the image, so no file can give more data than
            // the image holds, however its extents point.
            auto base = common::checked_mul<std::uint64_t>(phys, block_size);
            if (!base || !common::range_within(*base, take, source_size))
                return std::unexpected(corrupted(
                    fmt::format("extent at block {} runs past the end of the image ({} bytes)", phys, source_size)));
            data_bytes += take;
            if (data_bytes > source_size)
                return std::unexpected(
                    corrupted(fmt::format("extents read more than the image's {} bytes", source_size)));
        }
        pieces.push_back(Piece{start, take, phys});
        covered = *end;
        last_end = *end;
    }
    if (std::min(covered, size) < size)
        return std::unexpected(corrupted(fmt::format("extents end at byte {} of {}", covered, size)));
    return pieces;
}

Result<void> write_zeros(common::Sink& sink, std::uint64_t count) {
    if (count == 0) return {};
    if (auto r = sink.write_zeros(count); !r) return std::unexpected(ApfsError::io(std::move(r.error())));
    return {};
}

}  // namespace

Result<std::uint64_t> read_file_data(common::ByteSource& source, std::uint32_t block_size,
                                     std::span<const catalog::FileExtent> extents, std::uint64_t size,
                                     common::Sink& sink) {
    if (size == 0) return 0;
    if (block_size == 0) return std::unexpected(corrupted("block size 0"));
    auto pieces = plan(extents, size, block_size, source.size());
    if (!pieces) return std::unexpected(pieces.error());

    // Each piece is contiguous in the image, so it is read in large slices rather than block by block; the
    // buffer is no larger than the largest piece, and only a sink without memory of its own to offer
    // needs it.
    std::uint64_t largest = 0;
    for (const Piece& piece : *pieces)
        if (piece.phys != 0) largest = std::max(largest, piece.length);
    const std::uint64_t slice = std::max<std::uint64_t>(block_size, kReadSlice);
    std::vector<std::uint8_t> buffer;
    std::uint64_t written = 0;
    for (const Piece& piece : *pieces) {
        // A gap between extents is a hole the file never wrote.
        if (auto r = write_zeros(sink, piece.logical - written); !r) return std::unexpected(r.error());
        written = piece.logical;
        if (piece.phys == 0) {
            if (auto r = write_zeros(sink, piece.length); !r) return std::unexpected(r.error());
            written += piece.length;
            continue;
        }
        const std::uint64_t base = piece.phys * block_size;  // checked by plan()
        // A sink that offers its own memory (the bytes object of a whole-file read) gets the piece read
        // straight into it, without the copy through the buffer.
        if (piece.length <= SIZE_MAX) {
            if (auto place = sink.direct(static_cast<std::size_t>(piece.length)); !place.empty()) {
                if (auto r = source.read_exact_at(base, place); !r)
                    return std::unexpected(ApfsError::io(std::move(r.error())));
                sink.commit(place.size());
                written += piece.length;
                continue;
            }
        }
        if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min(largest, slice)));
        for (std::uint64_t done = 0; done < piece.length;) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - done, buffer.size()));
            auto bytes = std::span<std::uint8_t>(buffer).first(chunk);
            if (auto r = source.read_exact_at(base + done, bytes); !r)
                return std::unexpected(ApfsError::io(std::move(r.error())));
            if (auto r = sink.write(bytes); !r) return std::unexpected(ApfsError::io(std::move(r.error())));
            done += chunk;
            written += chunk;
        }
    }
    return written;
}

}  // namespace apfs::extents
