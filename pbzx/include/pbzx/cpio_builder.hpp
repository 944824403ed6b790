#pragma once
// CpioBuilder: a newc ("070701") archive built in memory. Entries get inode numbers 1, 2, 3... in
// append order, owner 0:0, one link and mtime 0, so the same calls always give the same bytes. Names
// are written as given (no "./" is added or removed).
//
// Each entry's length is known before it is written (header, name and NUL padded to 4, data padded to
// 4), so the builder asks its storage for exactly that many bytes and formats the entry in place. The
// storage decides where the archive lives: CpioBuilder keeps it in a std::vector; a caller that must
// hand the archive on in a buffer of its own (a Python bytes object) supplies a storage that grows that
// buffer, and nothing is copied at the end.

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pbzx/error.hpp"
#include "pbzx/format.hpp"

namespace pbzx {

// `extend(n)` lengthens the archive by n bytes and returns the first of them for the builder to fill
// (whatever they held before is overwritten); it throws std::bad_alloc when it cannot grow. `size()` is
// the archive's length so far.
template <class S>
concept CpioStorage = std::movable<S> && requires(S& s, const S& cs, std::size_t n) {
    { s.extend(n) } -> std::same_as<std::uint8_t*>;
    { cs.size() } -> std::same_as<std::size_t>;
};

class VectorStorage {
public:
    std::uint8_t* extend(std::size_t n) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + n);
        return bytes_.data() + at;
    }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

namespace newc {

// newc's filesize and namesize are 32-bit fields; larger values are refused rather than cut.
inline constexpr std::uint64_t kMaxData = 0xFFFFFFFF;
inline constexpr std::uint64_t kMaxNameLength = 0xFFFFFFFE;  // namesize counts the NUL too

// The bytes one entry takes, or InvalidCpio when its name or data does not fit the header's fields.
Result<std::size_t> entry_length(std::string_view name, std::span<const std::uint8_t> data);

// Writes one entry into `out`, which holds exactly entry_length(name, data) bytes.
void write_entry(std::uint8_t* out, std::uint32_t ino, std::string_view name, std::span<const std::uint8_t> data,
                 std::uint32_t mode);

inline constexpr std::uint32_t kPermissionBits = 07777;

}  // namespace newc

template <CpioStorage Storage>
class BasicCpioBuilder {
public:
    static constexpr std::uint64_t kMaxData = newc::kMaxData;
    static constexpr std::uint64_t kMaxNameLength = newc::kMaxNameLength;

    BasicCpioBuilder() = default;
    explicit BasicCpioBuilder(Storage storage) : storage_(std::move(storage)) {}

    // The permission bits of `mode` are kept; the type bits always come from the operation.
    Result<void> add_file(std::string_view path, std::span<const std::uint8_t> content, std::uint32_t mode = 0644) {
        return add_entry(path, content, (mode & newc::kPermissionBits) | kTypeRegular);
    }
    Result<void> add_directory(std::string_view path, std::uint32_t mode = 0755) {
        return add_entry(path, {}, (mode & newc::kPermissionBits) | kTypeDirectory);
    }
    Result<void> add_symlink(std::string_view path, std::string_view target, std::uint32_t mode = 0777) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
        return add_entry(path, bytes, (mode & newc::kPermissionBits) | kTypeSymlink);
    }

    // One entry with `mode` written unchanged. A refused entry, or a storage that cannot grow, leaves
    // the builder as it was.
    Result<void> add_entry(std::string_view name, std::span<const std::uint8_t> data, std::uint32_t mode) {
        auto length = newc::entry_length(name, data);
        if (!length) return std::unexpected(std::move(length.error()));
        newc::write_entry(storage_.extend(*length), next_inode_, name, data, mode);
        ++next_inode_;
        return {};
    }

    // Appends the "TRAILER!!!" entry and hands the storage over.
    Storage finish() && {
        // Cannot be refused: an empty name and no data are within every limit.
        (void)add_entry(kTrailerName, {}, 0);
        return std::move(storage_);
    }

    // The archive's length so far, without the trailer.
    std::size_t size() const { return storage_.size(); }
    const Storage& storage() const { return storage_; }

private:
    Storage storage_;
    std::uint32_t next_inode_ = 1;
};

class CpioBuilder : public BasicCpioBuilder<VectorStorage> {
public:
    std::vector<std::uint8_t> finish() && { return static_cast<BasicCpioBuilder&&>(*this).finish().take(); }

    // The archive so far, without the trailer.
    std::span<const std::uint8_t> bytes() const { return storage().bytes(); }
};

}  // namespace pbzx
