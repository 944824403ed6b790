#include "pbzx/cpio_builder.hpp"

#include <fmt/format.h>

#include "pbzx/format.hpp"

namespace pbzx {

namespace {

void put_hex8(std::vector<std::uint8_t>& out, std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(static_cast<std::uint8_t>(kDigits[(value >> shift) & 0xF]));
}

void pad_to_4(std::vector<std::uint8_t>& out, std::uint64_t length) {
    out.insert(out.end(), static_cast<std::size_t>((4 - length % 4) % 4), 0);
}

constexpr std::uint32_t kPermissionBits = 07777;

}  // namespace

Result<void> CpioBuilder::add_entry(std::string_view name, std::span<const std::uint8_t> data, std::uint32_t mode) {
    if (data.size() > kMaxData)
        return std::unexpected(PbzxError::invalid_cpio(
            fmt::format("entry data of {} bytes does not fit the 32-bit newc filesize field", data.size())));
    if (name.size() > kMaxNameLength)
        return std::unexpected(PbzxError::invalid_cpio(
            fmt::format("entry name of {} bytes does not fit the 32-bit newc namesize field", name.size())));
    const auto namesize = static_cast<std::uint32_t>(name.size() + 1);
    buffer_.insert(buffer_.end(), kNewcMagic.begin(), kNewcMagic.end());
    const std::uint32_t fields[13] = {next_inode_++, mode, 0, 0, 1, 0, static_cast<std::uint32_t>(data.size()),
                                      0, 0, 0, 0, namesize, 0};
    for (std::uint32_t f : fields) put_hex8(buffer_, f);
    buffer_.insert(buffer_.end(), name.begin(), name.end());
    buffer_.push_back(0);
    pad_to_4(buffer_, kNewcHeaderSize + std::uint64_t{namesize});
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    pad_to_4(buffer_, data.size());
    return {};
}

Result<void> CpioBuilder::add_file(std::string_view path, std::span<const std::uint8_t> content, std::uint32_t mode) {
    return add_entry(path, content, (mode & kPermissionBits) | kTypeRegular);
}

Result<void> CpioBuilder::add_directory(std::string_view path, std::uint32_t mode) {
    return add_entry(path, {}, (mode & kPermissionBits) | kTypeDirectory);
}

Result<void> CpioBuilder::add_symlink(std::string_view path, std::string_view target, std::uint32_t mode) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
    return add_entry(path, bytes, (mode & kPermissionBits) | kTypeSymlink);
}

std::vector<std::uint8_t> CpioBuilder::finish() && {
    // Cannot fail: an empty name and no data are within every limit.
    (void)add_entry(kTrailerName, {}, 0);
    return std::move(buffer_);
}

}  // namespace pbzx
