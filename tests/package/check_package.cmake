# Installs the build into a fresh prefix, then builds and runs the same tiny C host twice:
# once through find_package(quv), once with the flags that pkg-config gives for quv. Given
# PREFIX (an unpacked package), the hosts build against that tree and nothing is installed.
# Otherwise two builds of the static library follow: one installed whole into a prefix of its
# own, against which both hosts build again; one with an absolute libdir (outside its prefix)
# and a relative includedir, whose quv.pc must name both where they were installed and give a
# host what it needs to link the static library.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed: ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_host_output program)
  run(${program})
  if(NOT output MATCHES "\\[1\\.500000000000000, 0\\.000000000000000\\] \\(i\\)7")
    message(FATAL_ERROR "${program} printed: ${output}")
  endif()
endfunction()

function(check_cmake_host name search_path)
  set(work ${WORK_DIR}/${name})
  run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${work}/cmake-host -DCMAKE_PREFIX_PATH=${search_path}
      -DCMAKE_C_COMPILER=${C_COMPILER})
  run(${CMAKE_COMMAND} --build ${work}/cmake-host)
  expect_host_output(${work}/cmake-host/host)
endfunction()

function(check_pkg_config_host name pc_dir)
  set(work ${WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${work})
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --static --cflags --libs quv)
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(${PKG_CONFIG} --variable=libdir quv)
  string(STRIP "${output}" libdir)
  run(${C_COMPILER} -std=c99 ${HOST_DIR}/host.c -o ${work}/pkg-host ${flags} -Wl,-rpath,${libdir})
  expect_host_output(${work}/pkg-host)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})

if(PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()
file(GLOB_RECURSE pc_files ${prefix}/*/quv.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
check_cmake_host(relative ${prefix})
check_pkg_config_host(relative ${pc_dir})
if(PREFIX)
  message(STATUS "find_package and pkg-config hosts built and ran against ${prefix}")
  return()
endif()

# The static library in a prefix of its own, with its CMake package and quv.pc: find_package
# must find what its link interface names (the thread library), and pkg-config --static what
# it is built on. Its export holds no condition that lost its value on the way out.
set(static_prefix ${WORK_DIR}/static-prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/static-build -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_TOOLS=OFF -DQUV_BUILD_EXAMPLES=OFF -DQUV_BUILD_SHARED=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/static-build --target quv -j 4)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/static-build --prefix ${static_prefix})
file(GLOB_RECURSE static_targets ${static_prefix}/quvTargets.cmake)
file(READ "${static_targets}" exported)
if(exported MATCHES "\\$<BOOL:>")
  message(FATAL_ERROR "${static_targets} holds a condition without its value:\n${exported}")
endif()
check_cmake_host(static ${static_prefix})
file(GLOB_RECURSE pc_files ${static_prefix}/*/quv.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
check_pkg_config_host(static ${pc_dir})

# The library alone, configured with an absolute libdir, installed with another --prefix than
# the one it was configured with. (The CMake package is left out here: CMake's export of an
# absolute destination names the configured prefix.)
set(libdir ${WORK_DIR}/absolute-libdir)
set(prefix ${WORK_DIR}/absolute-prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/absolute-build -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_TOOLS=OFF -DQUV_BUILD_EXAMPLES=OFF -DQUV_BUILD_SHARED=OFF
    -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/configured-prefix -DCMAKE_INSTALL_LIBDIR=${libdir})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/absolute-build --target quv -j 2)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/absolute-build --prefix ${prefix})
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
foreach(variable_and_value "libdir=${libdir}" "includedir=${prefix}/include")
  string(REPLACE "=" ";" pair ${variable_and_value})
  list(GET pair 0 variable)
  list(GET pair 1 expected)
  run(${PKG_CONFIG} --variable=${variable} quv)
  string(STRIP "${output}" value)
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "quv.pc with an absolute libdir: ${variable} is '${value}', not '${expected}'")
  endif()
endforeach()
check_pkg_config_host(absolute ${libdir}/pkgconfig)
message(STATUS "find_package and pkg-config hosts built and ran against the shared and the "
               "static installations")
