# The Debian package: `cpack -G DEB` in the build folder packs whatever the install rules put
# under /usr, so a new target with an install() rule of its own is packed without a change here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrin-host)
set(CPACK_PACKAGE_VENDOR "kestrin host maintainers")
set(CPACK_PACKAGE_CONTACT "kestrin host maintainers <maintainers@users.noreply.c-seed-97b162a7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop host that runs PHP functions in an embedded PHP runtime")
# The lines of the long description: at most 80 columns each in the control file.
set(CPACK_PACKAGE_DESCRIPTION
    "kestrin host runs PHP scripts (functions) kept in its php/ folder, one run per
press of its start button, in the PHP ${PHP_MAJOR_MINOR} runtime embedded in its own process.
Its run log shows the variables passed, what the script printed and the value
it left in $result, or the message of the failure that stopped it.
kestrin_run does the same without a window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine loads the runtime (libphp8.4.so, say) by name when it starts, and the bridge's link
# names libphp.so, which no package owns: dpkg-shlibdeps cannot name the runtime's package, the
# one of the version built against. The window's fonts are DejaVu Sans and DejaVu Sans Mono.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PHP_EMBED_PACKAGE}, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
# CPack gives a package with a shared object under /usr/lib maintainer scripts that run
# ldconfig; the bridge module is the host's own, in a folder no loader searches, so the package
# is packed again without them.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/WithoutLdconfig.cmake)

include(CPack)
