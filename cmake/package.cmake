# The Debian package: the program and its gw side by side in /usr/lib/kestrane (where the program
# looks for its gw), `kestrane` on PATH, the desktop entry, the icons in the hicolor theme and the
# AppStream metadata. Debug information goes into a separate -dbgsym package (CPack splits it off
# and strips the files it installs, so they are not stripped at install), so the installed
# program stays small; the runtime dependencies come from dpkg-shlibdeps.
#
#   cmake --build build --target deb      # build/kestrane_0.1.1_amd64.deb (and its -dbgsym .ddeb)
#
# Only the program and its gw are built for it, and the install step does not build everything
# else first.

set(KEST_PACKAGE_NAME "kestrane")
set(KEST_APP_ID "dev.kestrane.Desktop")
set(KEST_INSTALL_DIR "lib/${KEST_PACKAGE_NAME}")
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS vozozor_gateway_app RUNTIME DESTINATION ${KEST_INSTALL_DIR} COMPONENT app)
if(TARGET gw)
  install(PROGRAMS $<TARGET_FILE:gw> DESTINATION ${KEST_INSTALL_DIR} COMPONENT app)
endif()

# `kestrane` on PATH is a link to the program, which finds its gw beside its real path.
set(link_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${link_dir})
file(CREATE_LINK ../${KEST_INSTALL_DIR}/vozozor_gateway_app ${link_dir}/${KEST_PACKAGE_NAME} SYMBOLIC)
install(FILES ${link_dir}/${KEST_PACKAGE_NAME} DESTINATION bin COMPONENT app)

configure_file(${packaging}/${KEST_APP_ID}.metainfo.xml ${link_dir}/${KEST_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging}/${KEST_APP_ID}.desktop DESTINATION share/applications COMPONENT app)
install(FILES ${link_dir}/${KEST_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT app)
# The PNGs are drawn from kestrane.svg (rsvg-convert -w N -h N); 128x128@2x is the 256 px one.
foreach(icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${packaging}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME ${KEST_APP_ID}.png COMPONENT app)
endforeach()
install(FILES ${packaging}/icons/kestrane.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME ${KEST_APP_ID}.svg COMPONENT app)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KEST_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${KEST_APP_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrane desktop client shell")
set(CPACK_PACKAGE_DESCRIPTION
  "The desktop client for coding agents that run on your own machines under the gateway daemon gw.")
set(CPACK_PACKAGE_CONTACT "Kestrane <packages@kestrane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};app;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrane.invalid/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Started as child processes rather than linked: ssh for machines over SSH, the system opener for
# web addresses.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, xdg-utils")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# gzip rather than xz: the debug package holds some 300 MB, which xz takes minutes over.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "making the Debian package"
  USES_TERMINAL
  VERBATIM)
add_dependencies(deb vozozor_gateway_app)
if(TARGET gw)
  add_dependencies(deb gw)
endif()

# The archive an app update is made of: the stripped program and its gw, at the top of a gzip'd
# tar, as the updater unpacks it. Signing it and writing the manifest are the release's steps
# (README, "Releasing an update").
if(TARGET gw)
  set(KEST_UPDATE_ARCHIVE ${PROJECT_BINARY_DIR}/kestrane-${KEST_APP_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
  set(update_stage ${PROJECT_BINARY_DIR}/update-archive)
  add_custom_command(OUTPUT ${KEST_UPDATE_ARCHIVE}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${update_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${update_stage}
    COMMAND ${CMAKE_STRIP} -o ${update_stage}/vozozor_gateway_app $<TARGET_FILE:vozozor_gateway_app>
    COMMAND ${CMAKE_STRIP} -o ${update_stage}/gw $<TARGET_FILE:gw>
    COMMAND ${CMAKE_COMMAND} -E chdir ${update_stage} tar -czf ${KEST_UPDATE_ARCHIVE} vozozor_gateway_app gw
    DEPENDS vozozor_gateway_app gw
    COMMENT "packing the update archive"
    VERBATIM)
  add_custom_target(update-archive DEPENDS ${KEST_UPDATE_ARCHIVE})
endif()
