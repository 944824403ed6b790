#pragma once
// The one I/O failure type shared by the byte sources and sinks. Each format library wraps it into the
// I/O variant of its own error enumeration, so the texts below are what users finally read inside
// "I/O error: {}".

#include <string>

namespace common {

struct IoError {
    std::string message;
};

// A fixed-size read that met the end of its source.
IoError short_read();

// An operating-system failure: the system's description, then "(os error N)".
IoError os_error(int error_number);

}  // namespace common
