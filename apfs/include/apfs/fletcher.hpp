#pragma once
// The Fletcher-64 object checksum of the APFS reference: sums of the object's 32-bit words taken modulo
// 2^32 - 1, stored in the first 8 bytes of the object and covering everything after them.

#include <cstdint>

#include "common/endian.hpp"

namespace apfs::fletcher {

// The check value for `bytes` (the words from offset 8 on; 1 to 3 trailing bytes are not summed), in the
// form stored at offset 0: c2 in the high half, c1 in the low half.
std::uint64_t checksum(common::Bytes bytes);

// True when the value stored at offset 0 matches; false for fewer than 8 bytes.
bool verify_object(common::Bytes bytes);

}  // namespace apfs::fletcher
