#pragma once
// The failure texts of liblzma result codes, as both the chunk decoder and the writer quote them.

#include <lzma.h>

#include <string>

namespace pbzx {

inline std::string lzma_text(lzma_ret code) {
    switch (code) {
        case LZMA_DATA_ERROR: return "lzma data error";
        case LZMA_FORMAT_ERROR: return "stream/file format not recognized";
        case LZMA_OPTIONS_ERROR: return "invalid options";
        case LZMA_MEM_ERROR: return "can't allocate memory";
        case LZMA_PROG_ERROR: return "liblzma internal error";
        default: return "liblzma error " + std::to_string(static_cast<int>(code));
    }
}

}  // namespace pbzx
