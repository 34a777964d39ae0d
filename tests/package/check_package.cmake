# Installs the build into a fresh prefix, then builds and runs the same tiny C host twice:
# once through find_package(quv), once with the flags that pkg-config gives for quv. Given
# PREFIX (an unpacked package), the hosts build against that tree and nothing is installed.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed: ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
if(PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

# find_package
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/cmake-host -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run(${WORK_DIR}/cmake-host/host)
if(NOT output MATCHES "\\[1\\.500000000000000, 0\\.000000000000000\\] \\(i\\)7")
  message(FATAL_ERROR "find_package host printed: ${output}")
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} "")
file(GLOB_RECURSE pc_files ${prefix}/*/quv.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs quv)
separate_arguments(flags UNIX_COMMAND "${output}")
string(REGEX MATCH "-L([^ \n]+)" libdir_flag "${output}")
set(libdir ${CMAKE_MATCH_1})
run(${C_COMPILER} -std=c99 ${HOST_DIR}/host.c -o ${WORK_DIR}/pkg-host ${flags}
    -Wl,-rpath,${libdir})
run(${WORK_DIR}/pkg-host)
if(NOT output MATCHES "\\[1\\.500000000000000, 0\\.000000000000000\\] \\(i\\)7")
  message(FATAL_ERROR "pkg-config host printed: ${output}")
endif()
message(STATUS "find_package and pkg-config hosts built and ran against ${prefix}")
