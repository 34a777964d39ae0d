// Unpacking an FMU (a zip archive) with libzip into a directory. Main's thread only.
#pragma once

#include <string>

namespace quv::fmu {

// Writes every entry of the archive at fmu_path under directory, refusing entries whose
// names would lead outside it. False with the reason in error ("the file is not a zip
// archive ...", "the archive has no modelDescription.xml ...", ...), which the caller puts
// after the archive's path.
bool unpack_archive(const std::string &fmu_path, const std::string &directory, std::string *error);

}  // namespace quv::fmu
