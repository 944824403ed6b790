#pragma once
// DmgArchive: its class, and its extraction methods, which live next to the decompression bindings.

#include <span>

#include "binding.hpp"
#include "classes.hpp"
#include "udif/archive.hpp"

namespace morvpy {

using DmgArchiveClass = Class<udif::DmgArchive, "DmgArchive", type_DmgArchive>;

// The five extraction methods, registered after the context-manager methods.
std::span<const PyMethodDef> dmg_archive_extraction_methods();

}  // namespace morvpy
