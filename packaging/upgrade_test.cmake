# Installs the Debian packages over vorlex 1.0.0, which held the library's
# headers, static library, CMake package and pkg-config file itself before
# libvorlex-dev took them over. libvorlex-dev is refused beside that vorlex
# (it Breaks it); unpacked before the new vorlex, as apt may do, it takes
# over the old one's files (it Replaces it); and after the upgrade every
# file is in place and owned by one package.
#
# cmake -DPACKAGES=... -DSCRATCH=... -P upgrade_test.cmake
#
# PACKAGES is the folder package_test.cmake made the packages in. dpkg works
# on a scratch root under SCRATCH (--root, and its log there too), so this
# needs no root and leaves the machine's own packages alone.

cmake_minimum_required(VERSION 3.25)

set(root ${SCRATCH}/root)
set(admin ${root}/var/lib/dpkg)
file(REMOVE_RECURSE ${SCRATCH})

# Stop with `message`, leaving no scratch root behind.
function(fail message)
  file(REMOVE_RECURSE ${SCRATCH})
  message(FATAL_ERROR "${message}")
endfunction()

# Run a command that must succeed; its output in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    fail("failed: ${ARGN}\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# dpkg on the scratch root. It looks for ldconfig and start-stop-daemon on
# PATH, which a user's PATH may lack; --force-not-root lets a user install
# into a folder of their own.
set(dpkg ${CMAKE_COMMAND} -E env "PATH=/usr/sbin:/sbin:$ENV{PATH}"
    dpkg --root=${root} --log=${SCRATCH}/dpkg.log --force-not-root)

set(roles commands library development)
set(patterns vorlex_*.deb libvorlex[0-9]*_*.deb libvorlex-dev_*.deb)
foreach(role pattern IN ZIP_LISTS roles patterns)
  file(GLOB ${role} ${PACKAGES}/${pattern})
  list(LENGTH ${role} count)
  if(NOT count EQUAL 1)
    fail("not one ${pattern} in ${PACKAGES}: ${${role}}")
  endif()
endforeach()
# libvorlex-dev before vorlex, so that vorlex 1.0.0 still holds its files.
set(packages ${library} ${development} ${commands})
set(names)
set(depends)
foreach(package ${packages})
  run(dpkg-deb --field ${package} Package Version Architecture Depends)
  string(REGEX MATCH "Package: ([^\n]*)" ignored "${run_output}")
  list(APPEND names ${CMAKE_MATCH_1})
  string(REGEX MATCH "Version: ([^\n]*)" ignored "${run_output}")
  set(version ${CMAKE_MATCH_1})
  string(REGEX MATCH "Architecture: ([^\n]*)" ignored "${run_output}")
  set(architecture ${CMAKE_MATCH_1})
  string(REGEX MATCH "Depends: ([^\n]*)" ignored "${run_output}")
  string(REGEX REPLACE " *\\([^)]*\\)" "" package_depends "${CMAKE_MATCH_1}")
  string(REGEX REPLACE " *[,|] *" ";" package_depends "${package_depends}")
  list(APPEND depends ${package_depends})
endforeach()

# The scratch root's database: empty but for the system's packages the
# new ones depend on, as installed here, with no files.
file(MAKE_DIRECTORY ${admin}/info ${admin}/updates)
list(REMOVE_DUPLICATES depends)
list(REMOVE_ITEM depends ${names})
run(dpkg-query --status ${depends})
file(WRITE ${admin}/status "${run_output}")
run(dpkg-query --show --showformat=\${binary:Package}\\n ${depends})
string(REGEX MATCHALL "[^\n]+" installed "${run_output}")
foreach(package ${installed})
  file(TOUCH ${admin}/info/${package}.list ${admin}/info/${package}.md5sums)
endforeach()

# vorlex 1.0.0 as it was: what the vorlex and libvorlex-dev packages hold
# now, but the shared library's link and libvorlex-dev's own documents, in
# one package.
set(old ${SCRATCH}/old)
foreach(package ${commands} ${development})
  run(dpkg-deb --extract ${package} ${old})
endforeach()
file(GLOB_RECURSE newer LIST_DIRECTORIES true ${old}/usr/lib/libvorlex.so
     ${old}/usr/lib/*/libvorlex.so ${old}/usr/share/doc/libvorlex-dev)
file(REMOVE_RECURSE ${newer})
file(WRITE ${old}/DEBIAN/control "Package: vorlex
Version: 1.0.0
Architecture: ${architecture}
Maintainer: Vorlex developers <maintainers@vorlex.invalid>
Description: converts text files between plain and encoded form
 The release before the library had packages of its own.
")
run(dpkg-deb --root-owner-group --build ${old} ${SCRATCH}/vorlex-1.0.0.deb)
run(${dpkg} --install ${SCRATCH}/vorlex-1.0.0.deb)

# The library's packages alone would leave vorlex 1.0.0 without the files
# libvorlex-dev takes over.
execute_process(COMMAND ${dpkg} --install ${library} ${development}
                RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(status EQUAL 0 OR NOT output MATCHES "libvorlex-dev breaks vorlex")
  fail("libvorlex-dev went in beside vorlex 1.0.0:\n${output}")
endif()

# As apt does, dpkg may take vorlex 1.0.0 out of use to unpack
# libvorlex-dev, which breaks it, until the new vorlex comes.
run(${dpkg} --auto-deconfigure --install ${packages})
run(dpkg-query --root=${root} --show
    "--showformat=\${db:Status-Abbrev}\${Package} \${Version}\\n" ${names})
foreach(name ${names})
  if(NOT run_output MATCHES "(^|\n)ii +${name} ${version}\n")
    fail("${name} ${version} is not installed:\n${run_output}")
  endif()
endforeach()
run(${dpkg} --audit)
if(NOT run_output STREQUAL "")
  fail("dpkg finds the scratch root's packages broken:\n${run_output}")
endif()

# Every file of each package is there, and in no other package.
set(owned)
foreach(name ${names})
  run(dpkg-query --root=${root} --listfiles ${name})
  string(REGEX MATCHALL "[^\n]+" paths "${run_output}")
  foreach(path ${paths})
    if(IS_DIRECTORY ${root}${path})
      continue()
    endif()
    if(NOT EXISTS ${root}${path} AND NOT IS_SYMLINK ${root}${path})
      fail("${path} of ${name} is missing after the upgrade")
    endif()
    if(path IN_LIST owned)
      fail("${path} is in two packages")
    endif()
    list(APPEND owned ${path})
  endforeach()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
list(JOIN names ", " names)
message(STATUS "${names} ${version} upgrade vorlex 1.0.0 and take over "
               "its files")
