#pragma once
// An allocation refused before it was tried, because the size asked for cannot be met: a std::bad_alloc
// whose text says what did not fit and how large it was, for the caller's MemoryError.

#include <new>
#include <string>

namespace common {

class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

}  // namespace common
