# Builds the Debian package from the build tree and checks what it holds:
# both commands, their manual pages and bash completion, the library, and
# the copyright and changelog files Debian wants, the changelog's entry
# for the package's own version.
#
# cmake -DBINARY_DIR=... -DCPACK_COMMAND=... -P package_test.cmake

cmake_minimum_required(VERSION 3.25)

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
execute_process(COMMAND dpkg-deb --field ${packages} Package Version Depends
                OUTPUT_VARIABLE fields)
# Each entry's path, for exact names: ./usr/bin/vorlex must not be found
# in ./usr/bin/vorlex-something.
string(REGEX MATCHALL "\\./[^\n]*" paths "${contents}")
set(libdir_files)
foreach(path ${paths})
  if(path MATCHES "^\\./usr/lib/(.*/)?(libvorlex\\.a|cmake/Vorlex/VorlexConfig\\.cmake|pkgconfig/vorlex\\.pc)$")
    list(APPEND libdir_files ${CMAKE_MATCH_2})
  endif()
endforeach()
foreach(expected ./usr/bin/Vorlex.exe ./usr/bin/vorlex
        ./usr/share/man/man1/Vorlex.exe.1.gz ./usr/share/man/man1/vorlex.1.gz
        ./usr/share/bash-completion/completions/vorlex
        ./usr/share/bash-completion/completions/Vorlex.exe
        ./usr/share/doc/vorlex/copyright ./usr/share/doc/vorlex/changelog.gz
        ./usr/share/doc/vorlex/FORMAT.md
        ./usr/include/vorlex/linefile/coded_text_file.h)
  if(NOT expected IN_LIST paths)
    message(FATAL_ERROR "${expected} is not in the package:\n${contents}")
  endif()
endforeach()
# The library's files sit in /usr/lib or a folder for the architecture.
foreach(expected libvorlex.a cmake/Vorlex/VorlexConfig.cmake
        pkgconfig/vorlex.pc)
  if(NOT expected IN_LIST libdir_files)
    message(FATAL_ERROR "${expected} is not in the package:\n${contents}")
  endif()
endforeach()
if(NOT fields MATCHES "Package: vorlex" OR NOT fields MATCHES "libc6")
  message(FATAL_ERROR "unexpected package fields:\n${fields}")
endif()
string(REGEX MATCH "Version: ([^\n]*)" version_line "${fields}")
set(version ${CMAKE_MATCH_1})

# What the package holds, unpacked, for the files' content.
set(root ${scratch}/root)
execute_process(COMMAND dpkg-deb --extract ${packages} ${root}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb --extract failed")
endif()
set(doc ${root}/usr/share/doc/vorlex)

# The copyright file in Debian's machine-readable form: its format line
# first, and the licence named and written out.
file(READ ${doc}/copyright copyright)
if(NOT copyright MATCHES "^Format: [^\n]*/copyright-format/1.0/?\n"
   OR NOT copyright MATCHES "\nFiles: \\*\n"
   OR NOT copyright MATCHES "\nLicense: Expat\n Permission is hereby granted")
  message(FATAL_ERROR "the copyright file is not in the expected form:\n${copyright}")
endif()

# The changelog's newest entry is the package's version; gzip -n leaves no
# name or time in it: no flags (byte 3) and a zero time (bytes 4 to 7).
execute_process(COMMAND gzip -dc ${doc}/changelog.gz
                OUTPUT_VARIABLE changelog RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "changelog.gz does not decompress")
endif()
if(NOT changelog MATCHES "^vorlex \\(([^)]*)\\) [a-z]+; urgency=[a-z]+\n"
   OR NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "the changelog's first entry is not for version "
                      "${version}:\n${changelog}")
endif()
if(NOT changelog MATCHES "\n -- [^<\n]+ <[^>\n]+>  [A-Z][a-z][a-z], [0-9]")
  message(FATAL_ERROR "the changelog's entry has no trailer line:\n${changelog}")
endif()
file(READ ${doc}/changelog.gz gzip_header LIMIT 8 HEX)
if(NOT gzip_header STREQUAL "1f8b080000000000")
  message(FATAL_ERROR "changelog.gz carries a name or time: ${gzip_header}")
endif()

message(STATUS "${packages} holds both commands, their manuals and completion, "
               "the library, the copyright and the changelog for ${version}")
