// A cpio archive (odc and newc headers, names, symbolic link targets) and the reads of its entries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pbzx/archive.hpp"

// Each read walks the archive from its start again: a bound keeps one input linear in its size.
constexpr std::size_t kEntriesRead = 32;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive = pbzx::Archive::from_cpio(std::span<const std::uint8_t>(data, size));
    auto entries = archive.list();
    if (entries)
        for (std::size_t i = 0; i < entries->size() && i < kEntriesRead; ++i)
            if (!(*entries)[i].is_dir) (void)archive.extract_file((*entries)[i].path);
    return 0;
}
