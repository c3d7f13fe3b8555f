# cmake --install: the service and its tools, the page and the other static
# files, the annotated example configuration and the systemd unit; and the
# Debian package built from the same rules (cpack -G DEB).
#
# The configuration folder and the unit's paths follow the prefix given at
# install time: <prefix>/etc/paysvc, except /etc/paysvc for the prefix /usr.
include(GNUInstallDirs)

install(TARGETS paysvc configer buscall sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static/ DESTINATION ${CMAKE_INSTALL_DATADIR}/paysvc/static)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(CODE "set(PAYSVC_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(PAYSVC_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PAYSVC_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(SYSCONFDIR "/etc")
  else()
    set(SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(BINDIR "${CMAKE_INSTALL_PREFIX}/${PAYSVC_BINDIR}")
  set(DATADIR "${CMAKE_INSTALL_PREFIX}/${PAYSVC_DATADIR}")
  file(INSTALL DESTINATION "${SYSCONFDIR}/paysvc" TYPE FILE FILES "${PAYSVC_SOURCE_DIR}/config/app.example.yaml")

  # Written straight into place: two installs of one build tree may run at once.
  set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/paysvc.service")
  file(READ "${PAYSVC_SOURCE_DIR}/packaging/paysvc.service.in" template)
  string(CONFIGURE "${template}" content @ONLY)
  message(STATUS "Installing: $ENV{DESTDIR}${unit}")
  file(WRITE "$ENV{DESTDIR}${unit}" "${content}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]])

set(CPACK_PACKAGE_NAME paysvc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "paysvc maintainers <paysvc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Payment service: Alipay and WeChat Pay payments over NATS request/reply")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime libraries come from what the binaries link (dpkg-shlibdeps);
# adduser is for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
