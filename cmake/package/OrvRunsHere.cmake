# _orv_runs_here(<out> <tool>) sets <out> to nothing where <tool> is an
# orv-mkfs that runs on this machine, else to why not. Run alone, orv-mkfs
# prints its usage line and touches no file.
function(_orv_runs_here out tool)
  set(why "")
  if(NOT EXISTS "${tool}")
    set(why "does not exist")
  elseif(IS_DIRECTORY "${tool}")
    set(why "is a folder")
  else()
    execute_process(COMMAND "${tool}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result MATCHES "^[0-9]+$")
      set(why "can't run on this machine: ${result}")
    elseif(NOT output MATCHES "^usage: orv-mkfs ")
      # A program for another system may be taken for a shell script.
      set(why "can't run on this machine as orv-mkfs: run alone, it ended with status ${result} and no usage line")
    endif()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()
