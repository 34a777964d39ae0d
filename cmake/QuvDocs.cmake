# API reference: `cmake --build --preset native --target docs` runs Doxygen on the public
# headers into <build>/docs/api/html. The test api_reference runs the same configuration,
# whose warnings are errors, so an undocumented public name fails the test command.
find_program(QUV_DOXYGEN doxygen)
set(QUV_DOCS_OUTPUT ${CMAKE_BINARY_DIR}/docs/api)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
# Doxygen makes only the last directory of its output path.
file(MAKE_DIRECTORY ${QUV_DOCS_OUTPUT})

if(QUV_DOXYGEN)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUV_DOCS_OUTPUT}
    COMMAND ${QUV_DOXYGEN} ${CMAKE_BINARY_DIR}/Doxyfile
    COMMENT "API reference in ${QUV_DOCS_OUTPUT}/html/index.html"
    VERBATIM)
endif()

if(QUV_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  if(QUV_DOXYGEN)
    add_test(NAME api_reference
             COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR} ${QUV_DOXYGEN}
                     ${CMAKE_BINARY_DIR}/Doxyfile)
    set_tests_properties(api_reference PROPERTIES TIMEOUT 60)
  else()
    # scripts/run-tests installs doxygen; a bare build says why the check did not run.
    add_test(NAME api_reference
             COMMAND sh -c "echo 'doxygen is not installed: API reference not checked'; exit 77")
    set_tests_properties(api_reference PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()

# The manual page of the registration daemon, installed with it where manual pages are read.
if(QUV_BUILD_TOOLS AND NOT WIN32)
  include(GNUInstallDirs)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/quv-registryd.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
