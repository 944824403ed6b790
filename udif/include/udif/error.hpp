/*
 * Every failure in the library is one MorvError: a Kind tag plus whichever payload that kind uses.
 * Errors are built through the named static factories, so each kind's payload goes into the right
 * field. Result<T> carries either a value or such an error through std::expected, and message()
 * turns an error into text.
 */
#pragma once
// udif::MorvError: the one error type of the disk-image library.

#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"

namespace udif {

class MorvError {
public:
    enum class Kind {
        InvalidMagic,
        Io,
        InvalidPlist,
        InvalidBlockMap,
        Decompression,
        Compression,
        UnsupportedCompression,
        FileNotFound,
        Unsupported,
        ChecksumMismatch,
    };

    static MorvError invalid_magic() { return {Kind::InvalidMagic}; }
    // Keeps only the IoError's message text, so an Io error made from an IoError looks the same as
    // one made from plain text.
    static MorvError io(common::IoError e) { return {Kind::Io, std::move(e.message)}; }
    static MorvError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static MorvError invalid_plist(std::string text) { return {Kind::InvalidPlist, std::move(text)}; }
    static MorvError invalid_block_map(std::string text) { return {Kind::InvalidBlockMap, std::move(text)}; }
    static MorvError decompression(std::string text) { return {Kind::Decompression, std::move(text)}; }
    static MorvError compression(std::string text) { return {Kind::Compression, std::move(text)}; }
    // Carries the raw block-type code in value and leaves text empty.
    static MorvError unsupported_compression(std::uint32_t block_type) {
        return {Kind::UnsupportedCompression, {}, block_type};
    }
    static MorvError file_not_found(std::string text) { return {Kind::FileNotFound, std::move(text)}; }
    static MorvError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
    // Puts the stored checksum in value and the computed one in got, with no text.
    static MorvError checksum_mismatch(std::uint32_t expected, std::uint32_t got) {
        return {Kind::ChecksumMismatch, {}, expected, got};
    }

    Kind kind;
    std::string text;         // the detail of the text-carrying variants
    std::uint32_t value = 0;  // block type, or the expected checksum
    std::uint32_t got = 0;    // the computed checksum

    std::string message() const;
};

template <class T>
using Result = std::expected<T, MorvError>;

}  // namespace udif
