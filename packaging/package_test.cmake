# Builds the Debian packages from the build tree and checks what each holds:
# vorlex the commands, their manual pages, bash completion and documents;
# libvorlex1 the shared library under its SONAME, with its shlibs file and
# ldconfig trigger; libvorlex-dev the headers, the static library, the link
# to the shared one, the CMake package and the pkg-config file, depending on
# libvorlex1 of its own version. Each has the copyright and changelog
# files Debian wants, the changelog's entry for the packages' version.
#
# cmake -DBINARY_DIR=... -DCPACK_COMMAND=... -DPACKAGES=... -P package_test.cmake
#
# The packages stay in PACKAGES for upgrade_test.cmake.

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PACKAGES})
execute_process(COMMAND ${CPACK_COMMAND} -G DEB -B ${PACKAGES}
                        --config ${BINARY_DIR}/CPackConfig.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()

# The library's files sit in /usr/lib or a folder for the architecture.
set(libdir "usr/lib/([^/]+/)?")
# Each package: its file name, the paths it must hold, and a pattern that
# every path it holds matches.
set(commands_file vorlex_*.deb)
set(commands_expected usr/bin/Vorlex.exe usr/bin/vorlex
    usr/share/man/man1/Vorlex.exe.1.gz usr/share/man/man1/vorlex.1.gz
    usr/share/bash-completion/completions/vorlex
    usr/share/bash-completion/completions/Vorlex.exe
    usr/share/doc/vorlex/FORMAT.md usr/share/doc/vorlex/README.md)
set(commands_only "usr/(bin|share/(man|bash-completion|doc/vorlex))/.*")
set(library_file libvorlex[0-9]*_*.deb)
set(library_expected ${libdir}libvorlex\\.so\\.1)
set(library_only "(${libdir}libvorlex\\.so\\.1[.0-9]*|usr/share/doc/libvorlex1/.*)")
set(development_file libvorlex-dev_*.deb)
set(development_expected usr/include/vorlex/vorlex.h
    usr/include/vorlex/export.h usr/include/vorlex/linefile/coded_text_file.h
    ${libdir}libvorlex\\.a ${libdir}libvorlex\\.so
    ${libdir}cmake/Vorlex/VorlexConfig\\.cmake ${libdir}pkgconfig/vorlex\\.pc)
set(development_only "(usr/include/vorlex/.*|${libdir}(libvorlex\\.(a|so)|cmake/Vorlex/[^/]+|pkgconfig/vorlex\\.pc)|usr/share/doc/libvorlex-dev/.*)")

set(version)
foreach(role commands library development)
  file(GLOB package ${PACKAGES}/${${role}_file})
  list(LENGTH package count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "not one ${${role}_file} in ${PACKAGES}:\n${output}")
  endif()
  set(${role} ${package})
  execute_process(COMMAND dpkg-deb --field ${package} Package Version
                  OUTPUT_VARIABLE fields)
  string(REGEX MATCH "Package: ([^\n]*)" ignored "${fields}")
  set(${role}_name ${CMAKE_MATCH_1})
  string(REGEX MATCH "Version: ([^\n]*)" ignored "${fields}")
  if(version AND NOT version STREQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "${package} is not version ${version}")
  endif()
  set(version ${CMAKE_MATCH_1})

  # What the package holds, unpacked, with every path but the folders.
  set(root ${PACKAGES}/${${role}_name})
  execute_process(COMMAND dpkg-deb --extract ${package} ${root}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --extract ${package} failed")
  endif()
  file(GLOB_RECURSE paths LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  foreach(expected ${${role}_expected})
    set(found ${paths})
    list(FILTER found INCLUDE REGEX "^${expected}$")
    if(NOT found)
      message(FATAL_ERROR "${expected} is not in ${package}:\n${paths}")
    endif()
  endforeach()
  foreach(path ${paths})
    if(NOT path MATCHES "^${${role}_only}$")
      message(FATAL_ERROR "${path} does not belong in ${package}")
    endif()
  endforeach()

  # The copyright file in Debian's machine-readable form: its format line
  # first, and the licence named and written out.
  set(doc ${root}/usr/share/doc/${${role}_name})
  file(READ ${doc}/copyright copyright)
  if(NOT copyright MATCHES "^Format: [^\n]*/copyright-format/1.0/?\n"
     OR NOT copyright MATCHES "\nFiles: \\*\n"
     OR NOT copyright MATCHES "\nLicense: Expat\n Permission is hereby granted")
    message(FATAL_ERROR "the copyright file of ${package} is not in the "
                        "expected form:\n${copyright}")
  endif()

  # The changelog's newest entry is the package's version; gzip -n leaves
  # no name or time in it: no flags (byte 3) and a zero time (bytes 4 to 7).
  execute_process(COMMAND gzip -dc ${doc}/changelog.gz
                  OUTPUT_VARIABLE changelog RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "changelog.gz of ${package} does not decompress")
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
endforeach()

# The shared library's SONAME is the one its package is named after, and
# Debian finds it through the shlibs file; ldconfig runs from the trigger,
# with no script of the package's own.
file(GLOB_RECURSE shared_object ${PACKAGES}/${library_name}/*/libvorlex.so.1)
execute_process(COMMAND readelf --dynamic ${shared_object}
                OUTPUT_VARIABLE dynamic)
string(REGEX MATCH "Library soname: \\[libvorlex\\.so\\.([0-9]+)\\]" ignored
       "${dynamic}")
set(soversion ${CMAKE_MATCH_1})
if(NOT library_name STREQUAL "libvorlex${soversion}")
  message(FATAL_ERROR "${library_name} holds a library whose SONAME does "
                      "not match its name:\n${dynamic}")
endif()
set(control ${PACKAGES}/${library_name}-control)
execute_process(COMMAND dpkg-deb --control ${library} ${control})
file(GLOB scripts ${control}/*inst ${control}/*rm)
file(READ ${control}/shlibs shlibs)
file(READ ${control}/triggers triggers)
if(scripts
   OR NOT shlibs STREQUAL "libvorlex ${soversion} ${library_name} (>= ${version})\n"
   OR NOT triggers STREQUAL "activate-noawait ldconfig\n")
  message(FATAL_ERROR "${library} has scripts (${scripts}), or not the "
                      "shlibs and triggers expected:\n${shlibs}${triggers}")
endif()

# The commands and the library depend on the system's C library, as
# dpkg-shlibdeps found; libvorlex-dev on the library of exactly its own
# version, whose file its CMake package names.
foreach(role commands library)
  execute_process(COMMAND dpkg-deb --field ${${role}} Depends
                  OUTPUT_VARIABLE depends)
  if(NOT depends MATCHES "libc6")
    message(FATAL_ERROR "${${role}} does not depend on libc6: ${depends}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --field ${development} Depends
                OUTPUT_VARIABLE depends)
if(NOT depends STREQUAL "${library_name} (= ${version})\n")
  message(FATAL_ERROR "${development} depends on ${depends}")
endif()

message(STATUS "${commands_name}, ${library_name} and ${development_name} "
               "${version} hold what they should")
