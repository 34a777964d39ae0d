// The binaries/<platform> folder and file name suffix of the FMU binaries that this build
// loads, for each FMI version's naming of platforms.
#pragma once

namespace quv::fmu {

#if defined(_WIN32)
inline constexpr const char *kLibrarySuffix = ".dll";
inline constexpr bool kWide = sizeof(void *) == 8;
inline constexpr const char *kFmi2Platform = kWide ? "win64" : "win32";
inline constexpr const char *kFmi3Platform = kWide ? "x86_64-windows" : "x86-windows";
#else
inline constexpr const char *kLibrarySuffix = ".so";
inline constexpr bool kWide = sizeof(void *) == 8;
inline constexpr const char *kFmi2Platform = kWide ? "linux64" : "linux32";
inline constexpr const char *kFmi3Platform = kWide ? "x86_64-linux" : "x86-linux";
#endif

}  // namespace quv::fmu
