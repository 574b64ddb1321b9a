# cmake -DBUILD_DIR=... -DWHEEL=... -DOBJDUMP=... -DVERSION=... -DOUT=... -P check_windows_wheel.cmake
# The Windows wheel as pip and a Windows Python meet it: its name and tags, its
# metadata, the module with poolsift.dll and every DLL that one needs beside it,
# and the module's way of finding them there.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/windows_imports.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target poolsift_wheel
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "poolsift_wheel failed:\n${log}")
endif()
get_filename_component(name ${WHEEL} NAME)
if(NOT name STREQUAL "poolsift-${VERSION}-py3-none-win_amd64.whl")
  message(FATAL_ERROR "the wheel is named ${name}")
endif()
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WHEEL} WORKING_DIRECTORY ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${WHEEL}")
endif()

function(expect file pattern)
  file(READ ${OUT}/${file} text)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${file} lacks ${pattern}:\n${text}")
  endif()
endfunction()
set(info poolsift-${VERSION}.dist-info)
expect(${info}/WHEEL "\nTag: py3-none-win_amd64\n")
expect(${info}/WHEEL "\nRoot-Is-Purelib: false\n")
expect(${info}/METADATA "\nName: poolsift\n")
expect(${info}/METADATA "\nVersion: ${VERSION}\n")
expect(${info}/METADATA "\nRequires-Python: >=3.9\n")
expect(${info}/METADATA "\nLicense: ")
expect(${info}/METADATA "\nSummary: ")
expect(${info}/METADATA "\nDescription-Content-Type: text/markdown; charset=UTF-8\n\n## Using the scanner\n")
# The command `poolsift`, as `python -m poolsift`.
expect(${info}/entry_points.txt "^\\[console_scripts\\]\npoolsift = poolsift.__main__:main\n")
# The module loads poolsift.dll from its own folder, which it adds to the DLL search.
expect(poolsift/_location.py "LIBRARY = \"poolsift.dll\"")
expect(poolsift/_native.py "os.add_dll_directory\\(os.path.dirname")

# Exactly the module, its DLLs and the metadata; every file in the RECORD.
file(GLOB_RECURSE files RELATIVE ${OUT} ${OUT}/*)
list(SORT files)
set(expected poolsift/__init__.py poolsift/__main__.py poolsift/_errors.py poolsift/_location.py
    poolsift/_native.py poolsift/language.dll poolsift/poolsift.dll
    ${info}/METADATA ${info}/RECORD ${info}/WHEEL ${info}/entry_points.txt ${info}/top_level.txt)
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the wheel holds\n  ${files}\ninstead of\n  ${expected}")
endif()
file(READ ${OUT}/${info}/RECORD record)
foreach(file ${files})
  if(NOT record MATCHES "(^|\n)${file},")
    message(FATAL_ERROR "the RECORD does not list ${file}")
  endif()
endforeach()

file(GLOB dlls ${OUT}/poolsift/*.dll)
check_windows_imports(${dlls})
message(STATUS "${WHEEL}: complete")
