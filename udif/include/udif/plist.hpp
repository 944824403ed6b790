#pragma once
// The property-list reader: XML, binary ("bplist00") and ASCII (OpenStep) forms into one value tree.
// Disk-image property lists come from the file, so the parsers bound nesting depth and node count and
// never follow a DOCTYPE.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace udif::plist {

struct Value {
    enum class Type { String, Data, Integer, Real, Boolean, Date, Array, Dictionary };

    Type type = Type::String;
    std::string string;              // String (UTF-8); Date: "YYYY-MM-DDTHH:MM:SSZ" (UTC)
    std::vector<std::uint8_t> data;  // Data
    std::int64_t integer = 0;        // Integer (binary plists may hold unsigned 64-bit; kept as bits)
    double real = 0;                 // Real; Date: seconds since 2001-01-01T00:00:00Z (every form)
    bool boolean = false;            // Boolean
    std::vector<Value> array;        // Array
    std::vector<std::pair<std::string, Value>> dictionary;  // Dictionary, in stored order

    // Defaulted in plist.cpp, where Value is complete: implicit inline members would make clang
    // instantiate the dictionary's pair<std::string, Value> while Value is still being defined.
    Value();
    ~Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;

    // The first entry of a dictionary with this key, or nullptr (also for non-dictionaries).
    const Value* find(std::string_view key) const;
};

// The error is the parser's own description of what is wrong, shown inside "plist parse error: {}".
// Nesting deeper than 256 containers, more than 2^20 values or more than 256 MiB of strings and data
// (binary plists can share objects) are errors, whatever the form.
std::expected<Value, std::string> parse(std::span<const std::uint8_t> bytes);

// Standard Base64 as used in XML <data> elements: blanks, tabs, CR and LF ignored anywhere; the final
// '=' padding may be left out; any other character is an error.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace udif::plist
