/*
 * Builds the error given when an extraction would rewrite more already-written bytes than its
 * limit allows.
 */
#include "common/extract/repeat_budget.hpp"

#include <fmt/format.h>

namespace common {

IoError RepeatBudget::refusal(std::string_view entry) const {
    return IoError{fmt::format("{}: the extraction would write more than {} bytes again from data it already wrote",
                               entry, limit_)};
}

}  // namespace common
