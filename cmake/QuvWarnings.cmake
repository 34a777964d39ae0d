# Warning flags for the project's own targets (not for third-party code such as GoogleTest).
function(quv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
