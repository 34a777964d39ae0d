// Where an FMU comes from: a zip archive, or a directory that holds an FMU unzipped (its
// modelDescription.xml at the top, binaries/ and resources/ beside it), as modelling tools
// and users leave one. Either way the FMU ends up in the program's own directory, so that
// what follows (the description, the binary, the resources, the removal) is the same.
// Main's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "archive.h"  // kDefaultMaxUnpacked

namespace quv::fmu {

// Unpacks the archive at fmu_path (at most max_unpacked bytes, as unpack_archive), or copies
// the directory at fmu_path, into directory. False with the reason in error, which the
// caller puts after fmu_path.
bool take_fmu(const std::string &fmu_path, const std::string &directory, std::uint64_t max_unpacked,
              std::string *error);

}  // namespace quv::fmu
