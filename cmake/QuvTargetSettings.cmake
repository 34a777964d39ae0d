# Settings of the project's own targets, set per target (not for third-party code such as
# GoogleTest, and not for the hosts that build against an installed library): the language
# standards (C++20 and C99, without compiler extensions), the warnings and, in a sanitizer or
# fuzzer build, the instrumentation. Every target of the project calls it; a target that needs
# other settings sets them after the call.
function(quv_target_settings target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF C_STANDARD 99
                                             C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(QUV_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(QUV_BUILD_FUZZERS)
    # Library code is instrumented for coverage; only the fuzz programs link libFuzzer.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(QUV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${QUV_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${QUV_SANITIZE})
  endif()
endfunction()
