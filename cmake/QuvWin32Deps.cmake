# The Windows build's libraries that Debian packages for Linux only (pugixml, libzip), cross
# built from Debian's sources by scripts/build-win32-deps into a prefix that every Windows
# build directory of the source tree shares, made by the first configure that needs it.
# Debian's toml++ and nlohmann-json headers and its cross zlib are found through the prefix
# too, so that no header of the host's own enters the cross build.
set(QUV_WIN32_DEPS_DIR ${PROJECT_SOURCE_DIR}/build/win32-deps
    CACHE PATH "Where scripts/build-win32-deps builds the Windows build's libraries")
set(quv_win32_prefix ${QUV_WIN32_DEPS_DIR}/prefix)
if(NOT EXISTS ${quv_win32_prefix}/versions)
  message(STATUS "Building pugixml and libzip for 32-bit Windows from Debian's sources")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-win32-deps ${QUV_WIN32_DEPS_DIR}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/build-win32-deps failed: the Windows build of quv-fmu and "
                        "quv-run needs its libraries (or set QUV_BUILD_FMU_TOOL and "
                        "QUV_BUILD_RUN_TOOL to OFF)")
  endif()
endif()
file(STRINGS ${quv_win32_prefix}/versions quv_win32_versions)
string(REPLACE ";" ", " quv_win32_versions "${quv_win32_versions}")
message(STATUS "Windows libraries from Debian's sources: ${quv_win32_versions}")
list(APPEND CMAKE_FIND_ROOT_PATH ${quv_win32_prefix})
# libzip's package leaves zlib to its user: Debian's cross zlib, linked in statically.
set(ZLIB_USE_STATIC_LIBS ON)
