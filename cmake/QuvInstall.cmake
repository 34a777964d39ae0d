# Install rules: headers, the library, a CMake package (find_package(quv)) and quv.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quv EXPORT quvTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/quv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN "*.in" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/include/quv/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quv)

set(quv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quv)
install(EXPORT quvTargets NAMESPACE quv:: DESTINATION ${quv_cmake_dir})
configure_package_config_file(cmake/quvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quvConfig.cmake INSTALL_DESTINATION ${quv_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quvConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quvConfigVersion.cmake
        DESTINATION ${quv_cmake_dir})

# Relocatable: the prefix is found from the .pc file's own place, so that
# `cmake --install --prefix` anywhere gives a working quv.pc.
file(RELATIVE_PATH quv_pc_to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
set(quv_pc_cflags "")
set(quv_pc_private_libs "")
if(NOT QUV_BUILD_SHARED)
  set(quv_pc_cflags " -DQUV_STATIC")
  set(quv_pc_private_libs "Libs.private: -pthread")
endif()
configure_file(cmake/quv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Wireshark dissector, for `wireshark -X lua_script:PREFIX/share/quv/wireshark/quv.lua`.
install(FILES tools/wireshark/quv.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/quv/wireshark)
