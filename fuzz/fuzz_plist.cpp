// Property lists of all three forms, as found in a disk image.
#include <cstddef>
#include <cstdint>
#include <span>

#include "udif/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)udif::plist::parse(std::span<const std::uint8_t>(data, size));
    return 0;
}
