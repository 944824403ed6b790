#pragma once
// A sink over a buffer its caller owns and has sized from a record (a file's size in its inode, an
// entry's declared size): whole-object reads land in their final place with one copy. Bytes past the
// buffer's end are refused, never written, so a record that undersells its data cannot overrun it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>

#include "common/io_error.hpp"
#include "common/memory.hpp"
#include "common/sink.hpp"

namespace common {

class SpanSink final : public Sink {
public:
    // Places at least this large are populated before they are handed out.
    static constexpr std::size_t kPopulateFrom = std::size_t{1} << 20;

    explicit SpanSink(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > room()) return std::unexpected(overrun());
        if (!bytes.empty()) std::memcpy(buffer_.data() + filled_, bytes.data(), bytes.size());
        filled_ += bytes.size();
        return {};
    }
    std::expected<void, IoError> write_zeros(std::uint64_t count) override {
        if (count > room()) return std::unexpected(overrun());
        std::fill_n(buffer_.data() + filled_, static_cast<std::size_t>(count), std::uint8_t{0});
        filled_ += static_cast<std::size_t>(count);
        return {};
    }

    // The reader is about to fill the place: a large one gets its pages first (populate_for_write).
    std::span<std::uint8_t> direct(std::size_t n) override {
        if (n > room()) return {};
        const std::span<std::uint8_t> place = buffer_.subspan(filled_, n);
        if (n >= kPopulateFrom) populate_for_write(place);
        return place;
    }
    void commit(std::size_t n) override { filled_ += std::min(n, room()); }

    // The bytes written so far, from the buffer's start.
    std::size_t filled() const { return filled_; }

private:
    std::size_t room() const { return buffer_.size() - filled_; }
    IoError overrun() const {
        return IoError{"more data than the " + std::to_string(buffer_.size()) + " bytes its record gives"};
    }

    std::span<std::uint8_t> buffer_;
    std::size_t filled_ = 0;
};

}  // namespace common
