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
# This build's binaries/<platform> folders of each FMI version and its binaries' suffix.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUV_FMI2_PLATFORM win64)
  set(QUV_FMI3_PLATFORM x86_64-windows)
elseif(WIN32)
  set(QUV_FMI2_PLATFORM win32)
  set(QUV_FMI3_PLATFORM x86-windows)
else()
  set(QUV_FMI2_PLATFORM linux64)
  set(QUV_FMI3_PLATFORM x86_64-linux)
endif()
set(QUV_FMU_BINARY_SUFFIX ${CMAKE_SHARED_MODULE_SUFFIX})

function(quv_add_fmu)
  cmake_parse_arguments(FMU "INCOMPLETE" "NAME;VERSION;IDENTIFIER;XML" "SOURCES;DEFINITIONS"
                        ${ARGN})
  set(platform ${QUV_FMI${FMU_VERSION}_PLATFORM})
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${FMU_NAME}.stage)
  set(binary ${FMU_NAME}-binary)
  add_library(${binary} MODULE ${FMU_SOURCES} ${QUV_FMU_KIT_DIR}/fmi${FMU_VERSION}_shell.c)
  target_include_directories(${binary} PRIVATE ${QUV_FMU_KIT_DIR} ${PROJECT_SOURCE_DIR}/tools/fmu)
  target_compile_definitions(${binary} PRIVATE ${FMU_DEFINITIONS})
  if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    # Doubles computed in SSE2 registers, as on x86-64, not in the x87's 80-bit ones: the same
    # model sources give the same numbers, to the last digit, on both platforms.
    target_compile_options(${binary} PRIVATE -msse2 -mfpmath=sse)
  endif()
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
