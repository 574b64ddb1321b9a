# Runs poolsift-scan once and checks its exit status and, when given, its
# standard output against a file and its standard error against a pattern.
#   cmake -DEXE=... -DARGS="a|b" -DEXPECT_EXIT=N [-DEXPECT_STDOUT=file]
#         [-DEXPECT_STDERR_REGEX=re] [-DSTDERR_LAST_LINE_REGEX=re] [-DEMULATOR="wine|..."] -P run_cli.cmake
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${EXE} ${args}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Windows programs end their text lines with CR LF.
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
if(NOT status STREQUAL EXPECT_EXIT)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_EXIT}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED EXPECT_STDOUT)
  file(READ ${EXPECT_STDOUT} expected)
  if(NOT out STREQUAL expected)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/actual-stdout.txt "${out}")
    message(FATAL_ERROR "stdout differs from ${EXPECT_STDOUT}; actual output in "
                        "${CMAKE_CURRENT_BINARY_DIR}/actual-stdout.txt")
  endif()
endif()
if(DEFINED EXPECT_STDERR_REGEX AND NOT err MATCHES "${EXPECT_STDERR_REGEX}")
  message(FATAL_ERROR "stderr does not match '${EXPECT_STDERR_REGEX}':\n${err}")
endif()
if(DEFINED STDERR_LAST_LINE_REGEX)
  string(REGEX REPLACE "\n$" "" trimmed "${err}")
  string(REGEX REPLACE "^.*\n" "" last "${trimmed}")
  if(NOT last MATCHES "${STDERR_LAST_LINE_REGEX}")
    message(FATAL_ERROR "last stderr line '${last}' does not match '${STDERR_LAST_LINE_REGEX}'")
  endif()
endif()
