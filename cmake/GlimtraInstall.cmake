# The installed tree, laid out as the build folder already is:
#   bin/                                  glimtra-hd, glimtra-ctl, VMRDiagnostics (the support menu
#                                         starts it from beside the recorder)
#   libexec/glimtra-hd/                   the QuickTime worker (the worker client looks there)
#   lib/glimtra-hd/                       the shared libraries, private to the product
#   lib/glimtra-hd/PrivateFrameworks/     the capture-session and hosting plug-ins
#   lib/glimtra-hd/plugins/               the colour plug-in bundle
#   share/glimtra-hd/                     the resources of the application and its frameworks
#   share/applications, icons, metainfo, dbus-1/services, man: the desktop's view of the program
#   share/doc/glimtra-hd/                 the package's copyright and changelog
# Every binary finds its libraries through an $ORIGIN-relative RUNPATH, so the tree works from
# wherever it is unpacked and never reaches back into the build folder.
# Included at the end of the top-level CMakeLists, once every target exists.

include(GNUInstallDirs)

# Fixed, not taken from GNUInstallDirs: the programs look for these folders relative to themselves.
set(GLIMTRA_INSTALL_BINDIR bin)
set(GLIMTRA_INSTALL_PRIVATE_LIBDIR lib/glimtra-hd)
set(GLIMTRA_INSTALL_LIBEXECDIR libexec/glimtra-hd)
set(GLIMTRA_INSTALL_DATADIR share/glimtra-hd)
set(GLIMTRA_APP_ID com.velmarook.GlimtraHD)
# The package's documents go where Debian looks for them, under the package's name.
set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/glimtra-hd)

function(glimtra_install_binaries destination rpath)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
    install(TARGETS ${target} RUNTIME DESTINATION ${destination} LIBRARY DESTINATION ${destination})
  endforeach()
endfunction()

get_property(glimtra_libraries GLOBAL PROPERTY GLIMTRA_LIBRARY_TARGETS)
glimtra_install_binaries(${GLIMTRA_INSTALL_PRIVATE_LIBDIR} "$ORIGIN" ${glimtra_libraries})
glimtra_install_binaries(${GLIMTRA_INSTALL_BINDIR} "$ORIGIN/../${GLIMTRA_INSTALL_PRIVATE_LIBDIR}"
  glimtra-hd glimtra-ctl VMRDiagnostics)
glimtra_install_binaries(${GLIMTRA_INSTALL_LIBEXECDIR} "$ORIGIN/../../${GLIMTRA_INSTALL_PRIVATE_LIBDIR}"
  VMRQuicktimeProcess)
glimtra_install_binaries(${GLIMTRA_INSTALL_PRIVATE_LIBDIR}/PrivateFrameworks "$ORIGIN/.."
  VMRAVFoundation VMRUploaderPlugin)
glimtra_install_binaries(${GLIMTRA_INSTALL_PRIVATE_LIBDIR}/plugins/Colours_Leopard.bundle "$ORIGIN/../.."
  Colours_Identity)
install(FILES ${CMAKE_SOURCE_DIR}/VMRShared/plugins/Colours_Identity/Info.plist
  DESTINATION ${GLIMTRA_INSTALL_PRIVATE_LIBDIR}/plugins/Colours_Leopard.bundle)

# Everything the build put into share/glimtra-hd: the application's resources and the settings
# files of the media framework and of the output formats, the hosting framework's intro picture,
# and the shipped upload services, whose scripts keep their executable mode.
install(DIRECTORY ${CMAKE_BINARY_DIR}/${GLIMTRA_INSTALL_DATADIR}/ DESTINATION ${GLIMTRA_INSTALL_DATADIR}
  PATTERN "glmhd-upload*" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The desktop entry, metainfo, icons and manual pages.
set(data ${CMAKE_SOURCE_DIR}/data)
install(FILES ${data}/${GLIMTRA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${data}/${GLIMTRA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${data}/icons/${GLIMTRA_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${GLIMTRA_ICON_SIZES})
  install(FILES ${GLIMTRA_ICON_DIR}/${size}/${GLIMTRA_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The session bus starts the recorder when a script (glimtra-ctl) calls it and it is not running.
# The service file names the program by its installed path, which is only known when installing
# (cmake --install --prefix may change it), so it is written then.
install(CODE "
  set(service \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services/${GLIMTRA_APP_ID}.service\")
  message(STATUS \"Installing: \${service}\")
  file(WRITE \"\${service}\" \"[D-BUS Service]\\nName=${GLIMTRA_APP_ID}\\nExec=\${CMAKE_INSTALL_PREFIX}/${GLIMTRA_INSTALL_BINDIR}/glimtra-hd\\n\")
")

install(FILES ${GLIMTRA_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package's own documents.
install(FILES ${data}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${GLIMTRA_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
