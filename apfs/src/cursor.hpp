#pragma once
// A forward reader over one object's bytes. Every field read that would run past the end fails with the
// short-read I/O error, which is how a truncated superblock or object-map block is reported.

#include <cstdint>
#include <span>

#include "apfs/error.hpp"
#include "common/endian.hpp"
#include "common/io_error.hpp"
#include "common/lift.hpp"

// Assigns the value of a result expression to `target`, or returns its error, as an ApfsError, from the
// calling function. A macro because the early return is the point: the fixed records are read field by
// field, and each read may run short.
#define APFS_TRY_INTO(target, expr)                                           \
    do {                                                                      \
        auto apfs_try_ = common::lift<::apfs::ApfsError>(expr);               \
        if (!apfs_try_) return std::unexpected(std::move(apfs_try_.error())); \
        target = std::move(*apfs_try_);                                       \
    } while (0)

namespace apfs {

class Cursor {
public:
    explicit Cursor(common::Bytes bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}

    Result<std::uint16_t> u16() { return take<std::uint16_t>(common::le16); }
    Result<std::uint32_t> u32() { return take<std::uint32_t>(common::le32); }
    Result<std::uint64_t> u64() { return take<std::uint64_t>(common::le64); }
    Result<common::Bytes> bytes(std::size_t n) {
        if (!fits(n)) return std::unexpected(ApfsError::io(common::short_read()));
        auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    Result<void> skip(std::size_t n) {
        if (!fits(n)) return std::unexpected(ApfsError::io(common::short_read()));
        at_ += n;
        return {};
    }
    std::size_t position() const { return at_; }

private:
    bool fits(std::size_t n) const { return at_ <= bytes_.size() && n <= bytes_.size() - at_; }
    template <class T>
    Result<T> take(T (*load)(common::Bytes, std::size_t)) {
        if (!fits(sizeof(T))) return std::unexpected(ApfsError::io(common::short_read()));
        T v = load(bytes_, at_);
        at_ += sizeof(T);
        return v;
    }

    common::Bytes bytes_;
    std::size_t at_;
};

}  // namespace apfs
