# Packages of an installed library, made by cpack from the install rules: a Debian package
# from a Linux build (under /usr: the library, headers, quv-registryd and its systemd unit and
# manual page, quv.pc, the CMake package, the Wireshark dissector), a ZIP from the Windows
# build (quv.dll, its import library, headers, quv-registryd.exe, quv-fmu.exe).
# scripts/make-packages builds both.
set(CPACK_PACKAGE_NAME quv)
set(CPACK_PACKAGE_VENDOR Quvarion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A shared library with a flat C interface that couples simulation components running in
separate processes over framed TCP, with its registration daemon quv-registryd.")
set(CPACK_PACKAGE_CONTACT "Quvarion developers <developers@quvarion.invalid>")
set(CPACK_STRIP_FILES ON)
# cpack packs what is built and builds nothing first (installing never builds either): a
# package needs only the library and the daemon, not the tests of a whole build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quv-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # The dependencies are read off the binaries where dpkg-shlibdeps (dpkg-dev) is there.
  find_program(QUV_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QUV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libzip4, libpugixml1v5")
  endif()
endif()
include(CPack)
