/*
 * Defines the one error value of the APFS reader: a kind, an optional text and a number. Static
 * factories build each kind. io() turns a common::IoError into Io by keeping only its message.
 * Result<T> pairs any value with this error through std::expected.
 */
#pragma once
// ApfsError: the one error type of the APFS reader.

#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"

namespace apfs {

class ApfsError {
public:
    enum class Kind {
        Io,
        InvalidMagic,
        InvalidChecksum,
        InvalidBTree,
        FileNotFound,
        NotADirectory,
        CorruptedData,
        NoVolume,
        // A file whose data we cannot produce (decmpfs-compressed files).
        Unsupported,
    };

    // e is taken by value, so moving its message out leaves the caller's IoError untouched.
    static ApfsError io(common::IoError e) { return {Kind::Io, std::move(e.message)}; }
    static ApfsError io(std::string text) { return {Kind::Io, std::move(text)}; }
    // The only factory that sets value; its text stays empty.
    static ApfsError invalid_magic(std::uint32_t found) { return {Kind::InvalidMagic, {}, found}; }
    static ApfsError invalid_checksum() { return {Kind::InvalidChecksum}; }
    static ApfsError invalid_btree(std::string text) { return {Kind::InvalidBTree, std::move(text)}; }
    static ApfsError file_not_found(std::string text) { return {Kind::FileNotFound, std::move(text)}; }
    static ApfsError not_a_directory(std::string text) { return {Kind::NotADirectory, std::move(text)}; }
    static ApfsError corrupted_data(std::string text) { return {Kind::CorruptedData, std::move(text)}; }
    static ApfsError no_volume() { return {Kind::NoVolume}; }
    static ApfsError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

    Kind kind;
    std::string text;
    // 0 for every kind but InvalidMagic, where it holds the magic found.
    std::uint32_t value = 0;

    std::string message() const;
};

template <class T>
using Result = std::expected<T, ApfsError>;

}  // namespace apfs
