#include "common/io_error.hpp"

#include <cstring>
#include <string>

namespace common {

IoError short_read() { return IoError{"failed to fill whole buffer"}; }

IoError os_error(int error_number) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return IoError{std::string(text) + " (os error " + std::to_string(error_number) + ")"};
}

}  // namespace common
