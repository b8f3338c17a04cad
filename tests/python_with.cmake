# debian_python_with(VAR CODE): in VAR, the interpreter that runs CODE (an import of the modules
# a test needs): the system's python3 first, since a python3 earlier on PATH (a version
# manager's) may lack Debian's modules. Without one, VAR is /usr/bin/python3 and the test says
# what is missing when it runs.
function(debian_python_with var code)
  foreach(candidate /usr/bin/python3 python3)
    execute_process(COMMAND ${candidate} -c "${code}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(${var} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} /usr/bin/python3 PARENT_SCOPE)
endfunction()
