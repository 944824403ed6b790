/*
 * Sizes and writes one newc cpio entry into memory the caller provides. entry_length checks the
 * 32-bit field limits and returns the padded length, and write_entry then fills exactly that many
 * bytes, so a caller must size its buffer with entry_length first. Header fields are laid out
 * through newc_fields, the same list the reader parses with. The name (with its NUL) and the data
 * are each padded with zeros to a multiple of 4 bytes.
 */
#include "pbzx/cpio_builder.hpp"

#include <fmt/format.h>

#include <cstring>

#include "newc_fields.hpp"

namespace pbzx::newc {

namespace {

// `width` upper-case hex digits of `value`, most significant first; the callers have checked that it fits.
template <class T>
void put_hex(std::uint8_t* out, std::size_t width, T value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Digits are written right to left, with the value shifted down 4 bits per digit: width 8 and
    // 0x41ED give "000041ED".
    for (std::size_t i = width; i-- > 0; value >>= 4) out[i] = static_cast<std::uint8_t>(kDigits[value & 0xF]);
}

// Zero bytes needed to reach the next multiple of 4: 10 gives 2, 12 gives 0, 13 gives 3.
constexpr std::size_t padding_of(std::uint64_t length) { return static_cast<std::size_t>((4 - length % 4) % 4); }

std::uint8_t* put(std::uint8_t* out, const void* bytes, std::size_t n) {
    if (n != 0) std::memcpy(out, bytes, n);
    return out + n;
}

std::uint8_t* put_zeros(std::uint8_t* out, std::size_t n) {
    if (n != 0) std::memset(out, 0, n);
    return out + n;
}

}  // namespace

Result<std::size_t> entry_length(std::string_view name, std::span<const std::uint8_t> data) {
    if (data.size() > kMaxData)
        return std::unexpected(PbzxError::invalid_cpio(
            fmt::format("entry data of {} bytes does not fit the 32-bit newc filesize field", data.size())));
    if (name.size() > kMaxNameLength)
        return std::unexpected(PbzxError::invalid_cpio(
            fmt::format("entry name of {} bytes does not fit the 32-bit newc namesize field", name.size())));
    // Both parts are below 2^32 + 2^7 here, so the sum fits 64 bits; only a 32-bit size_t needs a check.
    const std::uint64_t head = kNewcHeaderSize + std::uint64_t{name.size()} + 1;
    // For name "a" and data "hi": head is 110 + 1 + 1 = 112 with no padding, then 2 data bytes
    // padded by 2, so 116.
    const std::uint64_t length = head + padding_of(head) + data.size() + padding_of(data.size());
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t))
        if (length > SIZE_MAX) return std::unexpected(PbzxError::invalid_cpio("entry does not fit in memory"));
    return static_cast<std::size_t>(length);
}

void write_entry(std::uint8_t* out, std::uint32_t ino, std::string_view name, std::span<const std::uint8_t> data,
                 std::uint32_t mode) {
    CpioHeader h;
    h.ino = ino;
    h.mode = mode;
    h.nlink = 1;
    h.filesize = data.size();
    // namesize counts the terminating NUL, so "a" stores 2.
    h.namesize = static_cast<std::uint32_t>(name.size() + 1);
    out = put(out, kNewcMagic.data(), kNewcMagic.size());
    // out already points past the magic, so the offsets from newc_fields are relative to the first
    // field.
    newc_fields(h, [out](std::size_t offset, std::size_t width, auto value) { put_hex(out + offset, width, value); });
    // Skips the hex fields that the lambda wrote through its own copy of the pointer.
    out += kNewcHeaderSize - kMagicSize;
    out = put(out, name.data(), name.size());
    // One zero terminates the name; the padding is computed on header plus namesize, which already
    // includes that NUL.
    out = put_zeros(out, 1 + padding_of(kNewcHeaderSize + std::uint64_t{h.namesize}));
    out = put(out, data.data(), data.size());
    put_zeros(out, padding_of(data.size()));
}

}  // namespace pbzx::newc
