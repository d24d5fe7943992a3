# Linux install layout and the Debian package: `cpack -G DEB` in the build folder
# writes tunvora_<version>_<arch>.deb there (scripts/package does both steps).
# The executables' install() lines live beside their targets; this file installs
# the desktop integration and describes the package.
if(NOT UNIX OR APPLE)
  return()
endif()

# Installing (and so cpack) takes what is built instead of building everything
# first: the tests and benchmarks are not part of the package.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TUNVORA_APP_ID app.tunvora.tunvora)  # the settings' default app.id
set(TUNVORA_PACKAGE_MAINTAINER "Tunvora maintainers <maintainers@tunvora.app>"
  CACHE STRING "Maintainer field of the Debian package")

set(linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
set(pkg_build_dir ${PROJECT_BINARY_DIR}/packaging)
set(doc_dir share/doc/tunvora)

# Debian wants the copyright file to carry the full text of each licence.
# Its format: every line indented, empty lines written as ".".
file(STRINGS ${PROJECT_SOURCE_DIR}/src/assets/fonts/OFL.txt ofl_lines)
set(OFL_TEXT "")
foreach(line IN LISTS ofl_lines)
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "")
    set(line .)
  endif()
  string(APPEND OFL_TEXT " ${line}\n")
endforeach()
string(REGEX REPLACE "\n$" "" OFL_TEXT "${OFL_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/assets/fonts/OFL.txt)
configure_file(${linux_dir}/copyright.in ${pkg_build_dir}/copyright @ONLY)

# Debian's compression for changelogs and manuals: best, and without a timestamp
# so that the package is reproducible.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
foreach(src changelog tunvora.1)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9nc ${linux_dir}/${src}
    OUTPUT_FILE ${pkg_build_dir}/${src}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${linux_dir}/${src})
endforeach()

install(FILES ${linux_dir}/${TUNVORA_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${linux_dir}/${TUNVORA_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${linux_dir}/${TUNVORA_APP_ID}.policy DESTINATION share/polkit-1/actions)
# The artwork has the app icon in one size only.
install(FILES ${PROJECT_SOURCE_DIR}/src/assets/img/app.png
  DESTINATION share/icons/hicolor/512x512/apps RENAME ${TUNVORA_APP_ID}.png)
install(FILES ${pkg_build_dir}/copyright ${pkg_build_dir}/changelog.gz
  ${PROJECT_SOURCE_DIR}/src/assets/fonts/OFL.txt DESTINATION ${doc_dir})
install(FILES ${pkg_build_dir}/tunvora.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunvora)
set(CPACK_PACKAGE_VENDOR Tunvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TUNVORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)  # the polkit action names /usr/lib/tunvora
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tunvora.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec starts the core for the TUN modes.
# The bundled face covers Persian, Arabic and Latin; Russian and Chinese need these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, fonts-noto-core, fonts-noto-cjk")
# The kill switch's block; without it that toggle fails the TUN start, saying so.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nftables")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[VPN client for VLESS and VMess subscriptions
Tunvora signs in to your account, lets you pick one of your subscriptions
and routes your traffic through it: as a local HTTP and SOCKS proxy with
the desktop's proxy setting, through a TUN device that captures all
traffic, or through a TUN device that captures only the programs you list.
.
It shows live throughput, the traffic and days left on the subscription
and the status of the service's servers, and lives in the system tray.
The TUN modes start the bundled proxy core with administrator rights
through pkexec.]=])

include(CPack)
