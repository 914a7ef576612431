# Installation layout and the Debian package.
include(GNUInstallDirs)

# Debian wants manual pages compressed, with gzip's -n so builds repeat.
set(dovrin_manpage ${CMAKE_SOURCE_DIR}/docs/dovrin.8)
set(dovrin_manpage_gz ${CMAKE_BINARY_DIR}/dovrin.8.gz)
add_custom_command(OUTPUT ${dovrin_manpage_gz}
  COMMAND gzip -9 -n -c ${dovrin_manpage} > ${dovrin_manpage_gz}
  DEPENDS ${dovrin_manpage} VERBATIM)
set(dovrin_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${dovrin_changelog_gz}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${dovrin_changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(dovrin_docs ALL DEPENDS ${dovrin_manpage_gz} ${dovrin_changelog_gz})

install(FILES ${dovrin_manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${dovrin_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME changelog.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The dovrin developers <dovrin@dovrin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receiver for batched UUCP mail")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "dovrin unpacks a batch of mail messages that arrived over UUCP and hands
each message to the local rmail. At the first damaged record it stops,
keeps the rest of the batch in a private file and tells postmaster.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://dovrin.example/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-mta | mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "uucp")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the program and its documents go into the package.
set(CPACK_COMPONENTS_ALL Unspecified)
include(CPack)
