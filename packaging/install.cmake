# What `cmake --install` puts in place, and the Debian package made of it.

include(CMakePackageConfigHelpers)

# The library and the files that describe it go where the system keeps
# libraries for this architecture. On Debian that is lib/<triplet>, which
# GNUInstallDirs picks only when configured for /usr; the package is made
# for /usr from a build configured for any prefix, and Debian's pkg-config
# for cross builds looks for the .pc file in lib/<triplet> only. The
# linker, pkg-config and find_package search lib/<triplet> under /usr/local
# as well.
set(vorlex_libdir ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(vorlex_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(vorlex_cmake_dir ${vorlex_libdir}/cmake/Vorlex)

# Three packages, as Debian ships a library: the commands, the shared
# library alone (what applications need to run), and what building against
# it needs. Every install() below names its component, which is its
# package.
set(vorlex_components commands library development)
set(vorlex_packages vorlex libvorlex${PROJECT_VERSION_MAJOR} libvorlex-dev)

install(TARGETS vorlex_tool vorlex_command
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT commands)
install(TARGETS vorlex vorlex_static vorlex_objects EXPORT VorlexTargets
  LIBRARY DESTINATION ${vorlex_libdir}
    COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${vorlex_libdir} COMPONENT development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development)

# find_package(Vorlex) gives Vorlex::vorlex and Vorlex::vorlex_static.
install(EXPORT VorlexTargets NAMESPACE Vorlex::
  DESTINATION ${vorlex_cmake_dir} COMPONENT development)
configure_package_config_file(packaging/VorlexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VorlexConfig.cmake
  INSTALL_DESTINATION ${vorlex_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VorlexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VorlexConfig.cmake
  ${PROJECT_BINARY_DIR}/VorlexConfigVersion.cmake
  DESTINATION ${vorlex_cmake_dir} COMPONENT development)

# pkg-config, relative to where the .pc file lies, so any prefix works.
file(RELATIVE_PATH pc_prefix_from_pcfiledir
  /prefix/${vorlex_libdir}/pkgconfig /prefix)
configure_file(packaging/vorlex.pc.in ${PROJECT_BINARY_DIR}/vorlex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlex.pc
  DESTINATION ${vorlex_libdir}/pkgconfig COMPONENT development)

# The manual pages, and the changelog, compressed as the distribution's
# are: -n keeps the name and time out, so that the same source gives the
# same package.
set(gzipped_docs)
foreach(source doc/Vorlex.exe.1 doc/vorlex.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(gzipped ${PROJECT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${gzipped}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND gzipped_docs ${gzipped})
endforeach()
add_custom_target(gzipped_docs ALL DEPENDS ${gzipped_docs})
install(FILES ${PROJECT_BINARY_DIR}/Vorlex.exe.1.gz
  ${PROJECT_BINARY_DIR}/vorlex.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT commands)

# What Debian wants in every package's doc folder: the licence in its
# machine-readable form and the changelog. The packages are made here, by
# the project itself, so their version has no Debian revision: Debian calls
# that a native package, whose changelog is changelog.gz (a
# changelog.Debian.gz there is a lintian warning).
foreach(component package IN ZIP_LISTS vorlex_components vorlex_packages)
  install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
endforeach()
# The documents, and LICENSE itself for an install that is not a package.
install(FILES README.md doc/FORMAT.md LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlex COMPONENT commands)

# bash-completion loads a command's completion from its completionsdir the
# first time the command is completed. Its .pc file names that folder under
# its own prefix; asked with a stand-in for ours, it gives the folder
# relative to ours, which holds for `cmake --install --prefix` and for the
# package's /usr alike. The same file serves Vorlex.exe, under that name.
set(vorlex_completions_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  set(stand_in /vorlex-install-prefix)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE}
      --define-variable=prefix=${stand_in}
      --define-variable=datadir=${stand_in}/${CMAKE_INSTALL_DATADIR}
      --variable=completionsdir bash-completion
    OUTPUT_VARIABLE completions_dir RESULT_VARIABLE status ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  # A folder outside the prefix would escape --prefix and the package.
  if(status EQUAL 0 AND completions_dir MATCHES "^${stand_in}/(.+)$")
    set(vorlex_completions_dir ${CMAKE_MATCH_1})
  endif()
endif()
foreach(command vorlex Vorlex.exe)
  install(FILES packaging/vorlex.bash-completion
    DESTINATION ${vorlex_completions_dir} RENAME ${command}
    COMPONENT commands)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME vorlex)
set(CPACK_PACKAGE_VENDOR Vorlex)
set(CPACK_PACKAGE_CONTACT "Vorlex developers <maintainers@vorlex.invalid>")
# Each package's description starts with its own summary line; a summary
# for them all would stand in front of each.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_COMMANDS_DESCRIPTION
  "converts text files between plain and encoded form
The vorlex command encodes text files in place into a form that hides
their content from a casual reader, decodes them again, prints their plain
text and edits them in an editor without leaving a plain copy beside them.
Vorlex.exe converts one file either way and keeps a backup. The encoded
file keeps its lines; only ASCII characters are hidden. This is
obfuscation, not encryption.")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "library to read and write plain and encoded text files
Applications read and write their own settings files with it, whether
plain or encoded, and convert files in place with the same safe rewrite
as the vorlex command. The encoded form hides the text from a casual
reader; it is obfuscation, not encryption.
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "library to read and write plain and encoded text files - development files
Applications read and write their own settings files with it, whether
plain or encoded, and convert files in place with the same safe rewrite
as the vorlex command.
.
This package holds the C++ headers, the static library, the CMake package
and the pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packages' version is the project's; packaging/changelog's newest
# entry must carry it (package_test.cmake checks).
set(CPACK_DEBIAN_PACKAGE_SOURCE vorlex)
foreach(component package IN ZIP_LISTS vorlex_components vorlex_packages)
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()
set(CPACK_DEBIAN_COMMANDS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libvorlex-dev Depends on the libvorlex1 of its own version, whose file
# its CMake package names.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
# Applications built against this version need it or a later one of the
# same major version: minor versions only add to the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Up to 1.0.0 the vorlex package held the headers, the static library, the
# CMake package and the pkg-config file that libvorlex-dev holds now: it
# takes them over (Replaces), and is not installed beside such a vorlex,
# which would lack them (Breaks). upgrade_test.cmake checks both.
set(vorlex_before_split "vorlex (<< 1.1.0)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS ${vorlex_before_split})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES ${vorlex_before_split})
# ldconfig runs through its trigger, not from scripts.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/ldconfig_trigger.cmake)
set(CPACK_STRIP_FILES ON)
include(CPack)
