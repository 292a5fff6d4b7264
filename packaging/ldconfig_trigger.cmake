# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives a package with a shared library in /usr/lib postinst and
# postrm scripts that run ldconfig. Debian has dpkg run it through the
# ldconfig trigger instead, which lintian asks for (lacks-ldconfig-trigger,
# maintscript-calls-ldconfig), and a package without scripts also installs
# into a scratch root without running anything there. Each package CPack
# gave those scripts gets the trigger in their place.

set(tree ${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger)
foreach(package ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND dpkg-deb --info ${package} postinst
                  RESULT_VARIABLE status OUTPUT_VARIABLE postinst
                  ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT postinst MATCHES "ldconfig")
    continue()
  endif()
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  file(CHMOD ${tree}/DEBIAN/triggers
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip
                          --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
