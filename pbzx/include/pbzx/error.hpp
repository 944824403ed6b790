#pragma once
// PbzxError: the one error type of the PBZX stream and cpio library. Its texts start with a capital.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"

namespace pbzx {

class PbzxError {
public:
    enum class Kind {
        InvalidMagic,
        Io,
        Decompression,
        InvalidChunk,
        InvalidCpio,
        FileNotFound,
        InvalidPath,
        Compression,
        CorruptedData,  // well-formed data that fails its own check (a newc "070702" entry's sum)
    };

    static PbzxError invalid_magic(std::array<std::uint8_t, 4> found) { return {Kind::InvalidMagic, {}, 0, found}; }
    static PbzxError io(common::IoError e) { return {Kind::Io, std::move(e.message)}; }
    static PbzxError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static PbzxError decompression(std::string text) { return {Kind::Decompression, std::move(text)}; }
    static PbzxError invalid_chunk(std::uint64_t offset, std::string text) {
        return {Kind::InvalidChunk, std::move(text), offset};
    }
    static PbzxError invalid_cpio(std::string text) { return {Kind::InvalidCpio, std::move(text)}; }
    static PbzxError file_not_found(std::string text) { return {Kind::FileNotFound, std::move(text)}; }
    static PbzxError invalid_path(std::string text) { return {Kind::InvalidPath, std::move(text)}; }
    static PbzxError compression(std::string text) { return {Kind::Compression, std::move(text)}; }
    static PbzxError corrupted_data(std::string text) { return {Kind::CorruptedData, std::move(text)}; }

    Kind kind;
    std::string text;
    std::uint64_t offset = 0;             // the chunk's data offset
    std::array<std::uint8_t, 4> magic{};  // the magic bytes read

    std::string message() const;
};

template <class T>
using Result = std::expected<T, PbzxError>;

}  // namespace pbzx
