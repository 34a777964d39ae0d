// Unpacking an FMU (a zip archive) with libzip into a directory. Main's thread only.
#pragma once

#include <cstdint>
#include <string>

namespace quv::fmu {

// The most an archive may unpack to unless --max-unpacked says otherwise: far above any FMU's
// binaries and resources, far below what a crafted archive could make of a few megabytes.
inline constexpr std::uint64_t kDefaultMaxUnpacked = std::uint64_t{1} << 30;  // 1 GiB

// Writes every entry of the archive at fmu_path under directory, refusing entries whose
// names would lead outside it, symbolic links, an archive whose entries declare more than
// max_unpacked bytes in all or more than the directory's file system has free, and an entry
// that holds more than it declares. Each piece is written while hold_scratch_directory()
// is held, so a stop signal ends the unpack within one piece. False with the reason in
// error ("the file is not a zip archive ...", "the archive has no modelDescription.xml ...",
// ...), which the caller puts after the archive's path.
bool unpack_archive(const std::string &fmu_path, const std::string &directory,
                    std::uint64_t max_unpacked, std::string *error);

// The same for any zip archive (an SSP package, say), with the same guards, asking nothing of
// what it holds; "the file is not a zip archive" when it is none.
bool unpack_zip(const std::string &zip_path, const std::string &directory,
                std::uint64_t max_unpacked, std::string *error);

}  // namespace quv::fmu
