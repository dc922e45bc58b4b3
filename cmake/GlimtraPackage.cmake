# The Debian package: `cpack -G DEB` in the build folder packs what `cmake --install` puts under
# /usr into glimtra-hd_<version>_<arch>.deb. Its library dependencies come from dpkg-shlibdeps;
# what the programs load or start at run time without linking it is named here.

set(GLIMTRA_PACKAGE_MAINTAINER "Glimtra HD packaging <packaging@velmarook.com>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME glimtra-hd)
set(CPACK_PACKAGE_VENDOR Velmarook)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen recorder for X11 and Wayland desktops")
# Lines of at most 80 characters in the control file.
set(CPACK_PACKAGE_DESCRIPTION "Glimtra HD records the screen into QuickTime movies: an X11 desktop
directly, a Wayland session through the desktop's screen-cast portal. It
draws the pointer, click animations, typed keys, the camera and watermarks
into every frame, and records the microphone and the computer's own sound as
separate tracks. A movie stays readable up to its last checkpoint if the
recorder stops unexpectedly, and the next start completes it from the
frames kept on disk.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Regular expressions; [.] needs no escape in the generated configuration files.
set(CPACK_SOURCE_IGNORE_FILES /build /[.]git/)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GLIMTRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found through their $ORIGIN RUNPATHs inside the package.
# Loaded or started, not linked: Qt's TIFF reader (the worker's thumbnails; the X11 platform
# plug-in comes with libqt6gui6), Mesa's drivers for EGL without a GPU, pactl (the computer-audio
# device) and paplay (the click sound), rsync for the shipped upload services and python3 with curl
# for the HTTP upload service's script, zip for the diagnostics tool's crash-log archives, the
# session bus that starts the recorder for scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qt6-image-formats-plugins, libegl-mesa0, libgl1-mesa-dri, pulseaudio-utils, rsync, python3, curl, zip, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")

# The Debian generator without its ldconfig calls: see cmake/cpack/Internal/CPack/CPackDeb.cmake.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/GlimtraCPackProject.cmake)
set(CPACK_GLIMTRA_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR}/cpack)

include(CPack)
