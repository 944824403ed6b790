#pragma once
// A read-only mapping of a whole file, read by copying out of it. The B-tree readers fetch node after
// node (an HFS+ path costs about eight, an APFS one about twelve); copying a node out of a
// mapping costs a fraction of a pread of it, whose cost is nearly all system-call overhead. A mapping
// shows the page cache, so it keeps nothing that the file does not hold.
//
// A mapped file that another process shrinks raises SIGBUS where pread would come up short. Copies
// therefore run under a guard: a SIGBUS at an address inside one of these mappings, raised while the
// faulting thread copies out of it, ends that copy, and the caller reads with pread instead, which
// reports what the file now holds. Any other SIGBUS goes on to the handler that was there before.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace common {

class FileMapping {
public:
    FileMapping() = default;
    // The first `size` bytes of `fd`, or an empty mapping when they cannot be mapped (a size of 0, a
    // descriptor that does not map, no address space left, more mappings open than the guard tracks).
    static FileMapping of(int fd, std::uint64_t size);
    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Copies out.size() bytes from `offset`. False when the range lies outside the mapping, or the copy
    // faulted: then the file has shrunk, and this mapping copies nothing from then on.
    bool copy(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    void release();

    const std::uint8_t* base_ = nullptr;
    std::size_t length_ = 0;
    int slot_ = -1;  // where the fault guard knows this mapping's range
    mutable std::atomic<bool> faulted_{false};
};

}  // namespace common
