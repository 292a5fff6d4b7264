# What `cmake --install` puts in place, and the Debian package made of it.

include(CMakePackageConfigHelpers)

set(vorlex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vorlex)

install(TARGETS vorlex_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vorlex EXPORT VorlexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers, as vorlex.h includes them.
install(FILES vorlex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlex)
foreach(header cipher/keystream.h convert/convert.h
        linefile/coded_text_file.h text/error.h text/form.h
        text/line_reader.h text/text_file.h)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlex/${folder})
endforeach()

# find_package(Vorlex) gives Vorlex::vorlex.
install(EXPORT VorlexTargets NAMESPACE Vorlex::
  DESTINATION ${vorlex_cmake_dir})
configure_package_config_file(packaging/VorlexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VorlexConfig.cmake
  INSTALL_DESTINATION ${vorlex_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VorlexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VorlexConfig.cmake
  ${PROJECT_BINARY_DIR}/VorlexConfigVersion.cmake
  DESTINATION ${vorlex_cmake_dir})

# pkg-config, relative to where the .pc file lies, so any prefix works.
file(RELATIVE_PATH pc_prefix_from_pcfiledir
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(packaging/vorlex.pc.in ${PROJECT_BINARY_DIR}/vorlex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlex.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page, compressed as the distribution's pages are.
set(man_page ${PROJECT_BINARY_DIR}/Vorlex.exe.1.gz)
add_custom_command(OUTPUT ${man_page}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/Vorlex.exe.1 > ${man_page}
  DEPENDS doc/Vorlex.exe.1
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${man_page})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md doc/FORMAT.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlex)
set(CPACK_PACKAGE_VENDOR Vorlex)
set(CPACK_PACKAGE_CONTACT "Vorlex developers <maintainers@vorlex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "converts text files between plain and encoded form")
set(CPACK_PACKAGE_DESCRIPTION
  "Vorlex.exe converts a text file in place between its plain form and an
encoded form that hides its content from a casual reader, keeping a backup.
The package also holds the library to read such files from C++ (CMake and
pkg-config). The encoded form is obfuscation, not encryption.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
