#pragma once
// The writer's encoders: the three chunk codecs (installed libraries: libdeflate's zlib compressor,
// libbz2, liblzfse) and the text of the XML property list with its Base64 block maps.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "udif/error.hpp"
#include "udif/writer.hpp"

namespace udif::encoders {

// Encodes one chunk with a compressing codec (not Raw) at `level` (already normalised). Safe to call from
// several threads at once: each thread keeps its own compressor state.
Result<std::vector<std::uint8_t>> encode_chunk(DmgCompression compression, std::uint32_t level,
                                               std::span<const std::uint8_t> chunk);

// RFC 4648 Base64, standard alphabet, padded with '='.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// `text` as XML character data: the predefined entities for '&', '<' and '>', and a character reference
// for carriage return, which an XML parser would otherwise turn into a line feed.
std::string xml_escape(std::string_view text);

// The property-list text: `blkx[i]` is the encoded block map of `partitions[i]`.
std::string plist_text(std::span<const PartitionData> partitions, std::span<const std::vector<std::uint8_t>> blkx);

}  // namespace udif::encoders
