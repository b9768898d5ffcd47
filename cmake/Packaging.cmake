# Installation and the Debian package (cpack -G DEB, or scripts/package.sh).
#
# The package installs under /usr; `cmake --install` keeps CMAKE_INSTALL_PREFIX
# (/usr/local by default). Both lay out the same files.

install(TARGETS armor_aim armor_replay RUNTIME DESTINATION bin)
# The tuning tools join the package once the build has them.
foreach(tool armor_tune armor_calibrate)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()

# The user unit goes where the systemd user manager looks
# (<prefix>/lib/systemd/user). The udev rule is an example to edit and copy to
# /etc/udev/rules.d, so it is shipped beside the other data, not activated.
install(FILES docs/deploy/armor-aim.service DESTINATION lib/systemd/user)
install(FILES docs/deploy/99-armor-ttl.rules DESTINATION share/armor-aim)
if(EXISTS ${PROJECT_SOURCE_DIR}/profiles)
  install(DIRECTORY profiles/ DESTINATION share/armor-aim/profiles FILES_MATCHING PATTERN "*.yaml")
endif()

# Debian wants a changelog in the package's doc folder, compressed without a
# time stamp so the package is the same on every build.
set(ARMOR_PACKAGE_MAINTAINER "armor-aim developers <armor-aim@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(ARMOR_PACKAGE_DATE "Thu, 24 Dec 2026 12:00:00 +0000")
set(armor_doc_dir share/doc/armor-aim)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(armor_package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${armor_doc_dir})
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION ${armor_doc_dir} RENAME copyright)
endif()
# Lintian notes that stand, each with its reason.
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME armor-aim)

# Which back ends this build carries, so the package says what it will drive.
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  set(armor_camera_text "the built-in virtual camera (synthetic frames)")
else()
  set(armor_camera_text "MindVision, through the vendor's libMVSDK (installed separately)")
endif()
if(ARMOR_SERIAL STREQUAL "device")
  set(armor_serial_text "control messages go to /dev/ttyUSB0")
else()
  set(armor_serial_text "echo only, control messages are printed, no port is opened")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME armor-aim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "armor-aim developers")
set(CPACK_PACKAGE_CONTACT ${ARMOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time armor plate targeting for robot competitions")
# The synopsis comes from the summary above; this is the extended text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "armor_aim segments each camera frame for the enemy colour, pairs the lit light
bars into armor plates, tracks the best plate with a Kalman filter and sends
the aim offset to the gimbal controller over a serial link. armor_replay runs
the same pipeline offline on videos, images or a synthetic scene.
.
Camera: ${armor_camera_text}.
Serial link: ${armor_serial_text}.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ARMOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The vendor's camera library comes from its own installer, not from a Debian
# package, so the dependency scan is told where it is instead of failing on it.
if(NOT ARMOR_HAVE_VIRTUAL_CAMERA AND MVSDK_LIBRARY)
  get_filename_component(armor_mvsdk_lib_dir ${MVSDK_LIBRARY} DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${armor_mvsdk_lib_dir})
endif()
# Installed files are root's, whoever builds the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
