# cmake --install: the service and its tools, the page and the other static
# files, the annotated example configuration and the systemd unit; and the
# Debian package built from the same rules (cpack -G DEB).
#
# The configuration folder and the unit's paths follow the prefix given at
# install time: <prefix>/etc/paysvc, except /etc/paysvc for the prefix /usr.
include(GNUInstallDirs)

# Two packages: "paysvc", the service, and "paysvc-tools", the development
# tools under names that say whose they are (the build tree keeps the short ones).
install(TARGETS paysvc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
foreach(tool configer buscall sandbox)
  install(PROGRAMS $<TARGET_FILE:${tool}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME paysvc-${tool} COMPONENT tools)
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static/ DESTINATION ${CMAKE_INSTALL_DATADIR}/paysvc/static COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)

install(CODE "set(PAYSVC_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(PAYSVC_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PAYSVC_DATADIR \"${CMAKE_INSTALL_DATADIR}\")" COMPONENT service)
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
]] COMPONENT service)

set(CPACK_PACKAGE_NAME paysvc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "paysvc maintainers <paysvc@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime libraries come from what the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped binaries; their debug symbols go to paysvc-dbgsym and
# paysvc-tools-dbgsym (.ddeb, found by build id under /usr/lib/debug).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME paysvc)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Payment service: Alipay and WeChat Pay payments over NATS request/reply")
# adduser is for the maintainer script.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm
  ${CMAKE_SOURCE_DIR}/packaging/conffiles)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME paysvc-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Development tools of paysvc: paysvc-sandbox (both payment providers on
loopback), paysvc-configer (the configuration service) and paysvc-buscall (a bus request or an application's
events from a shell). Not needed by the service.")
include(CPack)
