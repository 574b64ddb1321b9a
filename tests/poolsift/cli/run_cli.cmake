# Runs poolsift-scan once and checks its exit status and, when given, its
# standard output against a file and its standard error against a pattern.
#   cmake -DEXE=... -DARGS="a|b" -DEXPECT_EXIT=N [-DEXPECT_STDOUT=file]
#         [-DEXPECT_STDERR_REGEX=re] [-DSTDERR_LAST_LINE_REGEX=re] [-DEMULATOR="wine|..."] -P run_cli.cmake
# Under an emulator (Wine) a run that does not match is made once more before
# the test fails: a Wine prefix that is still starting its services has been
# seen to lose a program's whole output. Both runs are printed.
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")

# Sets `problem` to what did not match, empty when everything did.
function(run_once)
  execute_process(COMMAND ${emulator} ${EXE} ${args}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # Windows programs end their text lines with CR LF.
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
  string(LENGTH "${out}" out_size)
  string(LENGTH "${err}" err_size)
  set(streams "\nstdout (${out_size} bytes):\n${out}\nstderr (${err_size} bytes):\n${err}")
  set(problem "" PARENT_SCOPE)
  if(NOT status STREQUAL EXPECT_EXIT)
    set(problem "exit status ${status}, expected ${EXPECT_EXIT}${streams}" PARENT_SCOPE)
    return()
  endif()
  if(DEFINED EXPECT_STDOUT)
    file(READ ${EXPECT_STDOUT} expected)
    if(NOT out STREQUAL expected)
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/actual-stdout.txt "${out}")
      set(problem "stdout differs from ${EXPECT_STDOUT}; actual output in "
                  "${CMAKE_CURRENT_BINARY_DIR}/actual-stdout.txt\nstderr (${err_size} bytes):\n${err}"
        PARENT_SCOPE)
      return()
    endif()
  endif()
  if(DEFINED EXPECT_STDERR_REGEX AND NOT err MATCHES "${EXPECT_STDERR_REGEX}")
    set(problem "stderr does not match '${EXPECT_STDERR_REGEX}'${streams}" PARENT_SCOPE)
    return()
  endif()
  if(DEFINED STDERR_LAST_LINE_REGEX)
    string(REGEX REPLACE "\n$" "" trimmed "${err}")
    string(REGEX REPLACE "^.*\n" "" last "${trimmed}")
    if(NOT last MATCHES "${STDERR_LAST_LINE_REGEX}")
      set(problem "last stderr line '${last}' does not match '${STDERR_LAST_LINE_REGEX}'${streams}"
        PARENT_SCOPE)
    endif()
  endif()
endfunction()

run_once()
if(problem AND emulator)
  message(WARNING "first run under ${EMULATOR}: ${problem}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 5)
  run_once()
endif()
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
