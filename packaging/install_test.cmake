# Installs the build into a scratch prefix, builds the example applications
# against the installed package with CMake, and the reader and the writer
# of many lines with pkg-config too, all with the shared library, and runs
# them on plain, encoded and CRLF settings files and on 100,000 lines; builds the README's example with the shared and with
# the static library and runs both. Completes command lines with the
# installed bash completion.
#
# cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DCXX_COMPILER=... -DCXX_FLAGS=...
#       -P install_test.cmake
#
# The examples are compiled with the build's own flags, so that they link
# with a library built with sanitizers too. They include only
# <vorlex/vorlex.h>, which must compile alone.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(scratch ${BINARY_DIR}/install-test)
file(REMOVE_RECURSE ${scratch})
set(prefix ${scratch}/prefix)
run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})

set(completions share/bash-completion/completions)
foreach(installed bin/Vorlex.exe bin/vorlex share/man/man1/Vorlex.exe.1.gz
        share/man/man1/vorlex.1.gz ${completions}/vorlex
        ${completions}/Vorlex.exe share/doc/vorlex/LICENSE
        share/doc/vorlex/copyright share/doc/vorlex/changelog.gz
        include/vorlex/vorlex.h include/vorlex/linefile/coded_text_file.h
        include/vorlex/cipher/keystream.h include/vorlex/text/text_file.h)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The libraries sit in lib or a folder for the architecture below it.
foreach(library libvorlex.so.1 libvorlex.so libvorlex.a)
  file(GLOB found ${prefix}/lib*/${library} ${prefix}/lib/*/${library})
  if(NOT found)
    message(FATAL_ERROR "not installed: ${library}")
  endif()
endforeach()
file(GLOB shared_library ${prefix}/lib*/libvorlex.so.1
     ${prefix}/lib/*/libvorlex.so.1)
file(REAL_PATH ${shared_library} shared_library)

# Fail unless `program` loads the installed shared library, when `library`
# is vorlex, or no libvorlex at all (vorlex_static).
function(check_loads program library)
  execute_process(COMMAND ldd ${program} OUTPUT_VARIABLE loaded
                  RESULT_VARIABLE status)
  string(REGEX MATCH "libvorlex[^\n]*" found "${loaded}")
  if(found MATCHES "^libvorlex\\.so\\.1 => (/[^ ]+) ")
    file(REAL_PATH ${CMAKE_MATCH_1} found)
  endif()
  set(expected "")
  if(library STREQUAL "vorlex")
    set(expected ${shared_library})
  endif()
  if(NOT status EQUAL 0 OR NOT found STREQUAL expected)
    message(FATAL_ERROR "${program}, built with ${library}, loads:\n${loaded}")
  endif()
endfunction()

run(bash ${SOURCE_DIR}/packaging/completion_test.bash
    ${prefix}/${completions}/vorlex)
message(STATUS "bash completion:\n${run_output}")

foreach(example settings_reader settings_writer many_lines)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example}
      -B ${scratch}/${example} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
  run(${CMAKE_COMMAND} --build ${scratch}/${example})
  check_loads(${scratch}/${example}/${example} vorlex)
endforeach()
set(readers ${scratch}/settings_reader/settings_reader)
set(writer ${scratch}/settings_writer/settings_writer)

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pc_dir LIST_DIRECTORIES true ${prefix}/lib*/pkgconfig
       ${prefix}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  run(${PKG_CONFIG} --cflags --libs vorlex)
  separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS} ${run_output}")
  # The prefix is no place the loader searches.
  run(${PKG_CONFIG} --variable=libdir vorlex)
  string(STRIP "${run_output}" libdir)
  run(${CXX_COMPILER} -std=c++17
      ${SOURCE_DIR}/examples/settings_reader/settings_reader.cc ${flags}
      -Wl,-rpath,${libdir} -o ${scratch}/settings_reader_pc)
  check_loads(${scratch}/settings_reader_pc vorlex)
  list(APPEND readers ${scratch}/settings_reader_pc)
  run(${CXX_COMPILER} -std=c++17
      ${SOURCE_DIR}/examples/many_lines/many_lines.cc ${flags}
      -Wl,-rpath,${libdir} -o ${scratch}/many_lines_pc)
  check_loads(${scratch}/many_lines_pc vorlex)
endif()

# 100,000 lines written a line at a time and read back, by the application
# built with CMake and by the one built with pkg-config.
foreach(program ${scratch}/many_lines/many_lines ${scratch}/many_lines_pc)
  if(EXISTS ${program})
    run(${program} ${scratch}/many_lines.conf 100000)
    if(NOT run_output STREQUAL "100000 lines written and read back\n")
      message(FATAL_ERROR "${program}: ${run_output}")
    endif()
  endif()
endforeach()

# The README's example, as written.
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```cpp\n" start)
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```" end)
string(SUBSTRING "${readme}" 0 ${end} readme_example)
# Built with each library: the shared one, what Vorlex::vorlex is, and the
# static one.
foreach(library vorlex vorlex_static)
  set(project ${scratch}/readme_example_${library})
  file(WRITE ${project}/main.cc "${readme_example}")
  file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(ReadmeExample LANGUAGES CXX)
find_package(Vorlex 1 REQUIRED)
add_executable(readme_example main.cc)
target_link_libraries(readme_example PRIVATE Vorlex::${library})
")
  run(${CMAKE_COMMAND} -S ${project} -B ${project}/build
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
  run(${CMAKE_COMMAND} --build ${project}/build)
  check_loads(${project}/build/readme_example ${library})
  execute_process(COMMAND ${project}/build/readme_example
                  WORKING_DIRECTORY ${project} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(READ ${project}/app.conf content)
  if(NOT status EQUAL 0 OR content MATCHES "password")
    message(FATAL_ERROR "the README's example with ${library} failed "
                        "(${status}): ${output}\n${content}")
  endif()
endforeach()

# A long value, CRLF line ends, comments and blank lines.
string(REPEAT k 1500 long_value)
set(settings ${scratch}/app.conf)
file(WRITE ${settings} "# the application's settings\r\n\r\nuser = ada\r\n  colour=blue  \n# password = old\npassword = pine cone 19\r\nkey = ${long_value}\n")
set(expected "user=ada\ncolour=blue\npassword=pine cone 19\nkey=${long_value}\n")
foreach(form plain encoded)
  if(form STREQUAL "encoded")
    run(${prefix}/bin/Vorlex.exe ${settings})
    file(READ ${settings} content)
    if(content MATCHES "password")
      message(FATAL_ERROR "the settings file was not encoded:\n${content}")
    endif()
  endif()
  foreach(reader ${readers})
    run(${reader} ${settings})
    if(NOT run_output STREQUAL expected)
      message(FATAL_ERROR "${reader} on the ${form} file printed:\n${run_output}")
    endif()
  endforeach()
endforeach()

# The writer changes one setting and keeps the file encoded.
run(${writer} ${settings} password "larch 7")
file(READ ${settings} content)
if(content MATCHES "larch")
  message(FATAL_ERROR "the writer left the settings readable:\n${content}")
endif()
list(GET readers 0 reader)
run(${reader} ${settings})
string(REPLACE "pine cone 19" "larch 7" expected "${expected}")
if(NOT run_output STREQUAL expected)
  message(FATAL_ERROR "after the writer, the reader printed:\n${run_output}")
endif()

# A reason, not a bare failure, for a file that is not there.
execute_process(COMMAND ${reader} ${scratch}/missing.conf
                RESULT_VARIABLE status ERROR_VARIABLE output)
if(status EQUAL 0 OR NOT output MATCHES "No such file or directory")
  message(FATAL_ERROR "a missing file gave status ${status}: ${output}")
endif()
message(STATUS "installed package, examples and pkg-config work")
