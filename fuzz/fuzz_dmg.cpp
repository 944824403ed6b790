// A whole disk image: trailer, property list, block maps.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_source.hpp"
#include "common/file_util.hpp"
#include "common/sink.hpp"
#include "udif/archive.hpp"
#include "udif/decompress.hpp"
#include "udif/partition_choice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size));
    // Mutated images rarely keep their checksums: those that fail are opened again without the check,
    // so the fuzzer gets past the trailer into the property list and the block maps.
    auto reader = udif::DmgReader::with_options(std::move(source), true);
    if (!reader)
        reader = udif::DmgReader::with_options(std::make_unique<common::MemorySource>(
                                                   std::vector<std::uint8_t>(data, data + size)),
                                               false);
    if (reader) {
        udif::DmgArchive archive(std::move(*reader));
        (void)archive.partitions();
        (void)archive.stats();
        // The decoders must agree on every partition: the same bytes or the same refusal.
        for (const auto& entry : archive.reader().entries()) {
            if (entry.mish.sector_count > (64u << 20) / 512) continue;  // keep each input cheap
            std::vector<std::uint8_t> streamed;
            common::VectorSink sink(streamed);
            auto sequential = udif::decompress_entry_to(archive.reader(), entry, sink);
            auto parallel = udif::decompress_entry_parallel(archive.reader(), entry);
            if (sequential.has_value() != parallel.has_value()) __builtin_trap();
            if (parallel && *parallel != streamed) __builtin_trap();
            if (!parallel && parallel.error().message() != sequential.error().message()) __builtin_trap();
            // The first bytes alone, as the content sniffing decodes them, are the partition's first bytes.
            if (parallel) {
                auto head = udif::decompress_entry_prefix(archive.reader(), entry, 4096);
                if (!head || !std::equal(head->begin(), head->end(), parallel->begin())) __builtin_trap();
            }
            // And the decoder that writes runs in place into a new file (a memory file here).
            common::UniqueFd fd(::memfd_create("partition", MFD_CLOEXEC));
            if (!fd) continue;
            auto filed = udif::decompress_entry_to_file(archive.reader(), entry, fd.get());
            if (filed.has_value() != parallel.has_value()) __builtin_trap();
            if (!filed) {
                if (filed.error().message() != parallel.error().message()) __builtin_trap();
                continue;
            }
            std::vector<std::uint8_t> back(parallel->size());
            if (::pread(fd.get(), back.data(), back.size(), 0) != static_cast<ssize_t>(back.size()) ||
                back != *parallel)
                __builtin_trap();
        }
    }
    return 0;
}
