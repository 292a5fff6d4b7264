# Builds the Debian package from the build tree and checks what it holds.
#
# cmake -DBINARY_DIR=... -DCPACK_COMMAND=... -P package_test.cmake

set(scratch ${BINARY_DIR}/package-test)
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND ${CPACK_COMMAND} -G DEB -B ${scratch}
                        --config ${BINARY_DIR}/CPackConfig.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
file(GLOB packages ${scratch}/*.deb)
if(NOT status EQUAL 0 OR NOT packages)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()

execute_process(COMMAND dpkg-deb --contents ${packages}
                OUTPUT_VARIABLE contents RESULT_VARIABLE status)
execute_process(COMMAND dpkg-deb --field ${packages} Package Depends
                OUTPUT_VARIABLE fields)
foreach(expected ./usr/bin/Vorlex.exe ./usr/share/man/man1/Vorlex.exe.1.gz
        ./usr/include/vorlex/linefile/coded_text_file.h /libvorlex.a
        /cmake/Vorlex/VorlexConfig.cmake /pkgconfig/vorlex.pc
        ./usr/share/doc/vorlex/FORMAT.md)
  string(FIND "${contents}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${expected} is not in the package:\n${contents}")
  endif()
endforeach()
if(NOT fields MATCHES "Package: vorlex" OR NOT fields MATCHES "libc6")
  message(FATAL_ERROR "unexpected package fields:\n${fields}")
endif()
message(STATUS "${packages} holds the tool, the library and the documents")
