# The Debian package: `cpack -G DEB` in a build directory, after the build. Its dependencies are
# computed by dpkg-shlibdeps from what the installed programs link, not typed here.
set(CPACK_PACKAGE_NAME tazlin-veda)
set(CPACK_PACKAGE_VENDOR "The Tazlin Veda team")
set(CPACK_PACKAGE_CONTACT "Tazlin Veda maintainers <maintainers@tazlinveda.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A bench tool for technicians who set up active RF tags: over a serial line it talks to an RF\nreader and through it to the tags in radio range. Includes the reader simulator reader-sim\nand faultlog-embed, the build step of the program's crash reporter.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tazlinveda.org/")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window runs on X11 or Wayland through Qt's platform plugins, and the user's serial devices
# belong to the dialout group.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
