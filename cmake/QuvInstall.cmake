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

# Relocatable where it can be: with a relative libdir the prefix is found from the .pc file's
# own place, so that `cmake --install --prefix` anywhere gives a working quv.pc. An absolute
# libdir puts the file in the same place whatever the prefix, so the prefix is the one
# installed to, written in when the file is installed. Absolute directories are named as
# they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(quv_pc_prefix "@CMAKE_INSTALL_PREFIX@")  # replaced at install time
  set(quv_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH quv_pc_to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  set(quv_pc_prefix "\${pcfiledir}/${quv_pc_to_prefix}")
  set(quv_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(quv_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(quv_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The static library's users also need what it is built on.
set(quv_pc_cflags "")
set(quv_pc_private_libs "")
if(NOT QUV_BUILD_SHARED)
  set(quv_pc_cflags " -DQUV_STATIC")
  set(quv_pc_private_libs "Libs.private: -lstdc++ -lm -pthread")
endif()
configure_file(cmake/quv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quv.pc.configured @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/quv.pc.configured\"
                             \"${CMAKE_CURRENT_BINARY_DIR}/quv.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Wireshark dissector, for `wireshark -X lua_script:PREFIX/share/quv/wireshark/quv.lua`.
install(FILES tools/wireshark/quv.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/quv/wireshark)
