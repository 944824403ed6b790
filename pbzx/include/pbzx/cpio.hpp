#pragma once
// CpioReader: lists, reads and extracts a cpio archive held in memory, in the odc ("070707") and newc
// ("070701", "070702") variants. Data that is not empty and does not begin with a header of one of
// them is refused, so that an unknown format never reads as an empty archive.
//
// The variant of the whole archive comes from its first six bytes; each header is parsed by its own
// magic, but data padding follows the archive's variant (newc pads names and data to 4 bytes, odc pads
// nothing). Every size read from a header is checked against the bytes that remain before it is used,
// and entry data is never copied except where a caller asks for it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/extract_stats.hpp"
#include "common/relative_path.hpp"
#include "pbzx/error.hpp"
#include "pbzx/format.hpp"

namespace pbzx {

class CpioReader {
public:
    explicit CpioReader(std::span<const std::uint8_t> data);

    // The variant chosen by the first six bytes; none for empty data or data that is not a cpio archive
    // we know.
    std::optional<CpioVariant> variant() const { return variant_; }

    // The next header, or none when fewer than 6 bytes remain (those bytes are consumed).
    Result<std::optional<CpioHeader>> read_header();
    // The entry data that follows a header (and, for newc, consumes its padding). A regular file of a
    // "070702" header must sum to its check field.
    Result<std::span<const std::uint8_t>> read_data(std::uint64_t size);
    Result<void> skip_data(std::uint64_t size);

    std::uint64_t position() const { return position_; }

    // Each operation starts again from the beginning of the archive.
    Result<std::vector<FileEntry>> list();
    // The data of the first entry whose stored name is `path`, byte for byte (no "./" is added or removed);
    // for a name of a newc hard-linked file, the file's data, which another of its names carries.
    Result<std::vector<std::uint8_t>> extract_file(std::string_view path);
    // Writes the entries under `base_path` into `dest`, the base prefix removed from their paths. Only
    // directories and regular files are created; regular files get their permission bits, symbolic links
    // are counted and skipped, other types are skipped. Data written again (copies where the host refuses
    // a hard link) is bounded by `input_size`, the size of what the caller was handed (the cpio bytes
    // themselves when none is given).
    Result<common::ExtractStats> extract_path(std::string_view base_path, const std::string& dest,
                                              std::optional<std::uint64_t> input_size = std::nullopt);

private:
    // Back to the start: false for empty data (an archive of no entries), an error for data that does
    // not begin with a header of a variant this reader knows.
    Result<bool> rewind();
    Result<std::span<const std::uint8_t>> take(std::uint64_t count);
    // A regular file of a newc archive with other names: its data comes with one of them.
    bool is_newc_link(const CpioHeader& h) const;
    Result<std::vector<std::uint8_t>> linked_data(const CpioHeader& name);

    std::span<const std::uint8_t> data_;
    std::optional<CpioVariant> variant_;
    std::size_t position_ = 0;
    // The check field and name of the "070702" regular file whose data comes next.
    std::optional<std::uint32_t> check_;
    std::string check_name_;
};

// Drops one leading "./" (so "./" becomes empty), then one leading '/'; "." becomes empty.
std::string normalize_cpio_path(std::string_view name);
// The plain names of `path` (common::normalize_relative) joined by '/'; refuses a ".." component
// ("Path traversal detected: ...") and a NUL. Nothing left is the empty path.
Result<std::string> sanitize_path(std::string_view path);
// The refusal of `path` in those words.
PbzxError path_refused(common::PathRefusal why, std::string_view path);

}  // namespace pbzx
