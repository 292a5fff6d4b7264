# What `cmake --install` and `cpack -G ZIP` put in the Windows release: both
# programs side by side, the licence, the README, the format's description
# and the manual pages as plain text, which any Windows editor shows.

find_program(GROFF groff REQUIRED)
set(manual_texts)
foreach(page Vorlex.exe vorlex)
  set(text ${PROJECT_BINARY_DIR}/${page}.txt)
  # -P-cbou: plain characters, no terminal escapes or overstriking.
  add_custom_command(OUTPUT ${text}
    COMMAND ${GROFF} -t -man -Tutf8 -P-cbou
            ${PROJECT_SOURCE_DIR}/doc/${page}.1 > ${text}
    DEPENDS doc/${page}.1
    VERBATIM)
  list(APPEND manual_texts ${text})
endforeach()
add_custom_target(manual_texts ALL DEPENDS ${manual_texts})

install(TARGETS vorlex_tool vorlex_command RUNTIME DESTINATION .)
install(FILES LICENSE README.md doc/FORMAT.md ${manual_texts} DESTINATION .)
# For applications: the static library and its headers.
install(TARGETS vorlex_static vorlex_objects
  ARCHIVE DESTINATION lib
  FILE_SET HEADERS DESTINATION include)

set(CPACK_PACKAGE_NAME vorlex)
set(CPACK_PACKAGE_VENDOR "The Vorlex developers")
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
