# Builds FMUs of the project's own: a model source of examples/fmu/kit/model.h compiled with
# the shell of its FMI version into binaries/<platform>/<identifier>.so (on Windows
# binaries/win32/<identifier>.dll, binaries/x86-windows for FMI 3.0), zipped with its model
# description into ${QUV_FMU_DIR}/<name>.fmu.
#
#   quv_add_fmu(NAME room-fmi2 VERSION 2 IDENTIFIER room XML room/fmi2.xml SOURCES room/room.c
#               [DEFINITIONS FMU_OMIT_DO_STEP] [INCOMPLETE])
#
# Each FMU's staged tree (its model description and binaries, as the archive holds them) is
# listed in the global property QUV_COMPLETE_FMUS, which tests/fmu/fmu_standard_test checks
# against the standard, unless INCOMPLETE says it is broken on purpose (a function left out,
# a description that misleads).
set(QUV_FMU_DIR ${CMAKE_BINARY_DIR}/fmu CACHE INTERNAL "Where the project's FMUs are built")
set(QUV_FMU_KIT_DIR ${CMAKE_CURRENT_LIST_DIR}/../examples/fmu/kit)

function(quv_add_fmu)
  cmake_parse_arguments(FMU "INCOMPLETE" "NAME;VERSION;IDENTIFIER;XML" "SOURCES;DEFINITIONS"
                        ${ARGN})
  if(WIN32 AND FMU_VERSION STREQUAL "2")
    set(platform win32)
  elseif(WIN32)
    set(platform x86-windows)
  elseif(FMU_VERSION STREQUAL "2")
    set(platform linux64)
  else()
    set(platform x86_64-linux)
  endif()
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${FMU_NAME}.stage)
  set(binary ${FMU_NAME}-binary)
  add_library(${binary} MODULE ${FMU_SOURCES} ${QUV_FMU_KIT_DIR}/fmi${FMU_VERSION}_shell.c)
  target_include_directories(${binary} PRIVATE ${QUV_FMU_KIT_DIR} ${PROJECT_SOURCE_DIR}/tools/fmu)
  target_compile_definitions(${binary} PRIVATE ${FMU_DEFINITIONS})
  set_target_properties(${binary} PROPERTIES PREFIX "" OUTPUT_NAME ${FMU_IDENTIFIER}
                        LIBRARY_OUTPUT_DIRECTORY ${stage}/binaries/${platform}
                        C_VISIBILITY_PRESET hidden)
  quv_target_settings(${binary})
  get_filename_component(xml ${FMU_XML} ABSOLUTE)
  set(archive ${QUV_FMU_DIR}/${FMU_NAME}.fmu)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E copy ${xml} ${stage}/modelDescription.xml
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUV_FMU_DIR} ${stage}/resources
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
            ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip modelDescription.xml binaries resources
    DEPENDS ${binary} ${xml}
    COMMENT "Packing ${FMU_NAME}.fmu"
    VERBATIM)
  add_custom_target(${FMU_NAME} ALL DEPENDS ${archive})
  # The staged tree is the FMU unzipped, for the tests of an FMU given as a directory.
  set_property(GLOBAL PROPERTY QUV_FMU_STAGE_${FMU_NAME} ${stage})
  if(NOT FMU_INCOMPLETE)
    set_property(GLOBAL APPEND PROPERTY QUV_COMPLETE_FMUS ${FMU_NAME}=${stage})
  endif()
endfunction()

# An archive of the given files, for FMUs that are broken on purpose:
#   quv_add_fmu_archive(NAME no-description FILES source=path/in/archive ...)
function(quv_add_fmu_archive)
  cmake_parse_arguments(FMU "" "NAME" "FILES" ${ARGN})
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${FMU_NAME}.stage)
  set(archive ${QUV_FMU_DIR}/${FMU_NAME}.fmu)
  set(commands "")
  set(sources "")
  set(entries "")
  foreach(pair ${FMU_FILES})
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 entry)
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
    list(APPEND entries ${entry})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${source} ${stage}/${entry})
  endforeach()
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    ${commands}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUV_FMU_DIR}
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip ${entries}
    DEPENDS ${sources}
    COMMENT "Packing ${FMU_NAME}.fmu"
    VERBATIM)
  add_custom_target(${FMU_NAME} ALL DEPENDS ${archive})
endfunction()
