#pragma once
// The table of contents: a zlib-compressed XML document after the header, turned into one flat list of
// entries in post-order (an entry follows everything it encloses; siblings keep document order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_source.hpp"
#include "pelm/error.hpp"
#include "pelm/header.hpp"

namespace pelm::toc {

// Hard links are files: a link without data of its own is given the data of the entry it names when
// the table of contents is parsed. Special is every other type the format knows (FIFOs, character and
// block devices, sockets, whiteouts): such entries carry no data and are not extracted.
enum class XarFileType { File, Directory, Symlink, Special };

// "file", "directory", "symlink", "special".
std::string_view to_string(XarFileType type);

inline constexpr std::string_view kDefaultEncoding = "application/octet-stream";

// Where an entry's stored bytes lie in the heap, and how they are encoded.
struct XarFileData {
    std::string encoding{kDefaultEncoding};
    std::optional<std::string> extracted_checksum;  // never verified
    std::optional<std::string> archived_checksum;   // never verified
    std::uint64_t offset = 0;                       // relative to the heap start
    std::uint64_t length = 0;                       // stored (encoded) bytes
    std::uint64_t size = 0;                         // decoded bytes; decoding to any other length is an error

    friend bool operator==(const XarFileData&, const XarFileData&) = default;
};

struct XarFile {
    std::optional<std::size_t> parent;  // index of the enclosing entry
    std::string name;
    std::string path;                   // names joined by "/", no leading or trailing "/"
    std::vector<std::size_t> children;  // indexes of the entries directly enclosed, in the order they ended
    std::optional<XarFileData> data;    // only when offset, length and size all parsed; a hard link's
                                        // is that of the entry it names
    std::uint64_t id = 0;
    XarFileType file_type = XarFileType::File;
    std::optional<std::size_t> link_original;  // a hard link: index of the entry whose file it names

    friend bool operator==(const XarFile&, const XarFile&) = default;
};

// Limits on what one table of contents may hold. Installer packages list a few dozen entries; the
// largest archives in the field (source trees packed with xar) hold some hundred thousand entries in a
// few tens of MiB of XML, so these leave ample room while keeping a hostile document's memory bounded.
inline constexpr std::uint64_t kMaxTocBytes = 128ull << 20;  // inflated document
// Every element, comment or declaration starts with '<' and every attribute holds '=': their counts
// bound the parser's node and attribute allocations (some 64 and 40 bytes each) before it runs.
inline constexpr std::size_t kMaxTocMarkup = std::size_t{1} << 21;
inline constexpr std::size_t kMaxTocAttributes = std::size_t{1} << 21;
// Nested <file> elements; a path of 1024 components is already far beyond any host's PATH_MAX.
inline constexpr std::size_t kMaxFileDepth = 1024;
// Every entry stores its whole path, so one long directory name repeated in all its children's paths
// grows quadratically; the sum of all stored paths is capped instead (100 000 paths of 600 bytes fit).
inline constexpr std::uint64_t kMaxPathBytes = 64ull << 20;

// Reads `toc_length_compressed` bytes after the header, inflates them and parses the document.
// Returns the entries and the heap start (header_size + toc_length_compressed).
Result<std::pair<std::vector<XarFile>, std::uint64_t>> parse_toc(common::ByteSource& source, const XarHeader& header);

// Parses an inflated document. A name that does not decode to UTF-8 text without U+0000, and a hard link
// to a missing entry or to another link, are InvalidToc.
Result<std::vector<XarFile>> parse_toc_xml(std::string_view document);

// The first entry whose path equals `path` with its leading and trailing "/" removed.
const XarFile* find_by_path(const std::vector<XarFile>& files, std::string_view path);

// `path` without leading and trailing "/".
std::string_view trim_slashes(std::string_view path);

}  // namespace pelm::toc
