/*
 * Failures are values of HfsPlusError, built by its named factories, and Result<T> holds either a
 * value or such an error through std::expected, so callers test it and pass it on instead of
 * catching exceptions. Each error has a Kind, optional text and a number, which message() turns
 * into text.
 */
#pragma once
// HfsPlusError: the one error type of the HFS+/HFSX reader.

#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"

namespace hfsplus {

class HfsPlusError {
public:
    enum class Kind {
        Io,
        InvalidSignature,
        InvalidBTree,
        FileNotFound,
        NotADirectory,
        CorruptedData,
        UnsupportedVersion,
        // A file whose data we cannot produce (decmpfs-compressed files).
        Unsupported,
    };

    // Only the IoError's message is kept; it is moved out of the by-value parameter.
    static HfsPlusError io(common::IoError e) { return {Kind::Io, std::move(e.message)}; }
    static HfsPlusError io(std::string text) { return {Kind::Io, std::move(text)}; }
    // Signature and version errors leave text empty and keep the number read in value instead.
    static HfsPlusError invalid_signature(std::uint16_t signature) { return {Kind::InvalidSignature, {}, signature}; }
    static HfsPlusError invalid_btree(std::string text) { return {Kind::InvalidBTree, std::move(text)}; }
    static HfsPlusError file_not_found(std::string text) { return {Kind::FileNotFound, std::move(text)}; }
    static HfsPlusError not_a_directory(std::string text) { return {Kind::NotADirectory, std::move(text)}; }
    static HfsPlusError corrupted_data(std::string text) { return {Kind::CorruptedData, std::move(text)}; }
    static HfsPlusError unsupported_version(std::uint16_t version) { return {Kind::UnsupportedVersion, {}, version}; }
    static HfsPlusError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

    Kind kind;
    std::string text;
    std::uint16_t value = 0;  // signature or version read

    std::string message() const;
};

// Result<void> is also valid, for calls that return nothing but can fail.
template <class T>
using Result = std::expected<T, HfsPlusError>;

}  // namespace hfsplus
