#pragma once
// The newc header after its magic: 13 fields of 8 hex digits, as (offset, width, member) in on-disk
// order, which is also CpioHeader's member order. The reader parses through this list and the builder
// formats through it, so the two agree on every field's place. The filesize is 32 bits wide here; the
// header keeps it in 64 for odc's sake.

#include <cstddef>

namespace pbzx {

template <class Header, class F>
void newc_fields(Header& h, F&& field) {
    field(0, 8, h.ino);
    field(8, 8, h.mode);
    field(16, 8, h.uid);
    field(24, 8, h.gid);
    field(32, 8, h.nlink);
    field(40, 8, h.mtime);
    field(48, 8, h.filesize);
    field(56, 8, h.devmajor);
    field(64, 8, h.devminor);
    field(72, 8, h.rdevmajor);
    field(80, 8, h.rdevminor);
    field(88, 8, h.namesize);
    field(96, 8, h.check);
}

}  // namespace pbzx
