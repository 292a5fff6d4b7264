# Installs the build into a scratch prefix, builds the example application
# against the installed package with CMake and with pkg-config, and runs it
# on a plain and on an encoded settings file.
#
# cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DCXX_COMPILER=... -DCXX_FLAGS=...
#       -P install_test.cmake
#
# The example is compiled with the build's own flags, so that it links with
# a library built with sanitizers too.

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

foreach(installed bin/Vorlex.exe share/man/man1/Vorlex.exe.1.gz
        include/vorlex/linefile/coded_text_file.h
        include/vorlex/cipher/keystream.h)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/settings_reader
    -B ${scratch}/example -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${scratch}/example)
set(readers ${scratch}/example/settings_reader)

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pc_dir LIST_DIRECTORIES true ${prefix}/lib*/pkgconfig
       ${prefix}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  run(${PKG_CONFIG} --cflags --libs vorlex)
  separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS} ${run_output}")
  run(${CXX_COMPILER} -std=c++17
      ${SOURCE_DIR}/examples/settings_reader/settings_reader.cc ${flags}
      -o ${scratch}/settings_reader_pc)
  list(APPEND readers ${scratch}/settings_reader_pc)
endif()

set(settings ${scratch}/app.conf)
file(WRITE ${settings} "# the application's settings\n\nuser = ada\n  colour=blue  \n# password = old\npassword = pine cone 19\n")
set(expected "user=ada\ncolour=blue\npassword=pine cone 19\n")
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
message(STATUS "installed package, example and pkg-config work")
