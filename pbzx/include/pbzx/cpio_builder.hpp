#pragma once
// CpioBuilder: a newc ("070701") archive built in memory. Entries get inode numbers 1, 2, 3... in
// append order, owner 0:0, one link and mtime 0, so the same calls always give the same bytes. Names
// are written as given (no "./" is added or removed).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pbzx/error.hpp"

namespace pbzx {

class CpioBuilder {
public:
    // newc's filesize and namesize are 32-bit fields; larger values are refused rather than cut.
    static constexpr std::uint64_t kMaxData = 0xFFFFFFFF;
    static constexpr std::uint64_t kMaxNameLength = 0xFFFFFFFE;  // namesize counts the NUL too

    // The permission bits of `mode` are kept; the type bits always come from the operation.
    Result<void> add_file(std::string_view path, std::span<const std::uint8_t> content, std::uint32_t mode = 0644);
    Result<void> add_directory(std::string_view path, std::uint32_t mode = 0755);
    Result<void> add_symlink(std::string_view path, std::string_view target, std::uint32_t mode = 0777);
    // One entry with `mode` written unchanged.
    Result<void> add_entry(std::string_view name, std::span<const std::uint8_t> data, std::uint32_t mode);

    // Appends the "TRAILER!!!" entry and hands the archive over.
    std::vector<std::uint8_t> finish() &&;

    // The archive so far, without the trailer.
    std::span<const std::uint8_t> bytes() const { return buffer_; }
    std::size_t size() const { return buffer_.size(); }

private:
    std::vector<std::uint8_t> buffer_;
    std::uint32_t next_inode_ = 1;
};

}  // namespace pbzx
