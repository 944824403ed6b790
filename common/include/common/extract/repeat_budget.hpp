#pragma once
// How much an extraction may write again from data it already wrote.
//
// Formats that let many entries share one stored copy (XAR entries naming one heap range, which xar's
// --coalesce-heap makes for duplicate files; APFS clones sharing physical extents; the copies made
// where the host refuses a hard link) turn a small input into as many full copies as it has entries.
// Each such copy past the first is charged here, and the extraction stops once the total passes
// max(256 MiB, 16 x the input's size), naming the entry that passed it. The input is what the caller
// handed over (the file opened, the bytes given), never a size decoded from it: a decoded size is the
// input's to choose, and a few bytes of a zero-fill run would lift the bound by gigabytes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/sink.hpp"

namespace common {

class RepeatBudget {
public:
    static constexpr std::uint64_t kFloor = 256ull << 20;
    static constexpr std::uint64_t kPerInputByte = 16;

    explicit RepeatBudget(std::uint64_t input_size)
        : limit_(input_size > (kFloor / kPerInputByte)
                     ? (input_size > UINT64_MAX / kPerInputByte ? UINT64_MAX : input_size * kPerInputByte)
                     : kFloor) {}

    // Charges `bytes`; false once the total has passed the limit. Safe from several threads.
    bool spend(std::uint64_t bytes) {
        const std::uint64_t before = spent_.fetch_add(bytes, std::memory_order_relaxed);
        return bytes <= limit_ && before <= limit_ - bytes;
    }
    std::uint64_t limit() const { return limit_; }
    // The failure of `entry`, the one whose bytes passed the limit.
    IoError refusal(std::string_view entry) const;

private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> spent_{0};
};

// Passes bytes on to another sink while the budget lasts (zeros included: a hole still has to be
// produced and decoded).
class BudgetSink final : public Sink {
public:
    BudgetSink(Sink& inner, RepeatBudget& budget, std::string_view entry)
        : inner_(inner), budget_(budget), entry_(entry) {}
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        if (!budget_.spend(bytes.size())) return refuse();
        return inner_.write(bytes);
    }
    std::expected<void, IoError> write_zeros(std::uint64_t count) override {
        if (!budget_.spend(count)) return refuse();
        return inner_.write_zeros(count);
    }
    std::expected<void, IoError> flush() override { return inner_.flush(); }
    // Charges bytes known to repeat before they are written (data a reader will read again from
    // storage an earlier entry read); false, as a refused write, once the budget is exceeded.
    bool charge(std::uint64_t bytes) {
        if (budget_.spend(bytes)) return true;
        exceeded_ = true;
        return false;
    }
    // True once a write was refused: the failure is the budget's, whatever the reader made of it.
    bool exceeded() const { return exceeded_; }
    IoError refusal() const { return budget_.refusal(entry_); }

private:
    std::unexpected<IoError> refuse() {
        exceeded_ = true;
        return std::unexpected(refusal());
    }
    Sink& inner_;
    RepeatBudget& budget_;
    std::string_view entry_;
    bool exceeded_ = false;
};

}  // namespace common
