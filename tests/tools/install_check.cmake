# Installs the build into PREFIX and checks what arrived.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file bin/oxal share/man/man1/oxal.1 share/bash-completion/completions/oxal)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/oxal --version OUTPUT_VARIABLE version
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT version STREQUAL "oxal 1.02\n")
  message(FATAL_ERROR "the installed oxal answers ${result}: ${version}")
endif()
file(REMOVE_RECURSE ${PREFIX})
