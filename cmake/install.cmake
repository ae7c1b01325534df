# Installation (make install, honouring DESTDIR) and the Debian package (make deb, CPack).
#
#   sbin: trelk, trelk-ipfw          bin: trelkctl, trelk-sim
#   SYSCONFDIR/trelk: trelk.conf, firewall.sh (not replaced if already there)
#   SYSCONFDIR/logrotate.d/trelk (likewise)
#   lib/systemd/system/trelk.service, the manual pages, docs and examples under share/doc/trelk,
#   with the package's copyright and changelog
#
# The configuration directory and the unit's paths are worked out when the files are installed,
# not when the tree is configured, so "cmake --install BUILD --prefix /usr" puts the
# configuration in /etc as GNUInstallDirs does for that prefix.
include(GNUInstallDirs)

set(TRELK_SYSTEMD_UNITDIR "lib/systemd/system"
    CACHE STRING "Directory of the systemd unit, relative to the prefix or absolute")

foreach(tool trelk trelk-ipfw)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
foreach(tool trelkctl trelk-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages, compressed as Debian expects them where gzip is at hand.
set(trelk_man_pages trelk.8 trelk.conf.5 trelkctl.1 trelk-ipfw.8 trelk-sim.1)
find_program(GZIP_PROGRAM gzip)
set(man_outputs)
foreach(page ${trelk_man_pages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(src ${CMAKE_SOURCE_DIR}/docs/man/${page})
  if(GZIP_PROGRAM)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND ${GZIP_PROGRAM} -9n -c ${src} > ${out}
                       DEPENDS ${src} VERBATIM)
    list(APPEND man_outputs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${src} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(man_outputs)
  add_custom_target(trelk_man_pages ALL DEPENDS ${man_outputs})
endif()

install(FILES README.md docs/protocol.md docs/metrics.md docs/linux.md dist/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/trelk.conf examples/demo.conf examples/grafana.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS examples/firewall.sh examples/frontend.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The configuration and the unit: the paths they name depend on the prefix used at install time.
install(CODE "
set(TRELK_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(TRELK_STAGING_DIR \"${CMAKE_BINARY_DIR}/install-staging\")
set(TRELK_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
set(TRELK_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
set(TRELK_UNITDIR \"${TRELK_SYSTEMD_UNITDIR}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-config.cmake)

# The version the daemon answers to "sh ver" (core/version.h, its one definition).
file(STRINGS ${CMAKE_SOURCE_DIR}/core/version.h version_line REGEX "TRELK_VERSION[^\"]*\"[0-9][0-9.]*\"")
string(REGEX REPLACE ".*\"([0-9][0-9.]*)\".*" "\\1" TRELK_VERSION "${version_line}")
if(NOT TRELK_VERSION)
  message(FATAL_ERROR "TRELK_VERSION not found in core/version.h; the package needs a version")
endif()

# The Maintainer field of the package and its changelog: "make deb MAINTAINER='Name <address>'",
# else DEBFULLNAME and DEBEMAIL as Debian's tools read them, else the author this tree's git
# names.
set(TRELK_MAINTAINER "" CACHE STRING "Maintainer field of the Debian package: Name <address>")
set(trelk_maintainer "${TRELK_MAINTAINER}")
if(trelk_maintainer STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(trelk_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(trelk_maintainer "trelk maintainers <$ENV{DEBEMAIL}>")
  endif()
endif()
if(trelk_maintainer STREQUAL "")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${CMAKE_SOURCE_DIR} log -1 "--format=%an <%ae>"
                    OUTPUT_VARIABLE trelk_maintainer OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE git_rc)
    if(NOT git_rc EQUAL 0)
      set(trelk_maintainer "")
    endif()
  endif()
endif()
if(NOT trelk_maintainer MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(WARNING "The package's maintainer \"${trelk_maintainer}\" is not of the form Name <address>; "
                  "make deb MAINTAINER='Name <address>' sets it")
endif()
set(TRELK_MAINTAINER_FIELD "${trelk_maintainer}")

# The package's changelog (Debian policy 12.7: a native package's is changelog.gz), dated by
# SOURCE_DATE_EPOCH when it is set, so that a rebuild gives the same file.
string(TIMESTAMP TRELK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
if(GZIP_PROGRAM)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
                     COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
                     DEPENDS ${CMAKE_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(trelk_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Debian package: make deb (Release build, prefix /usr).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelk)
set(CPACK_PACKAGE_VERSION ${TRELK_VERSION})
set(CPACK_PACKAGE_CONTACT "${TRELK_MAINTAINER_FIELD}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRELK_MAINTAINER_FIELD}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "traffic shaping and accounting daemon for a subscriber gateway")
# The long description, in paragraphs; CPack indents it and marks the blank line for dpkg.
set(CPACK_PACKAGE_DESCRIPTION
    "trelk shapes and accounts the traffic of the subscribers behind a gateway. A
management front end adds, changes and removes clients over a line protocol on
TCP (plain or TLS); for each client the daemon keeps two counting rules and its
shaping, counts its bytes every period and hands the totals over on request.

This package holds the daemon, trelkctl (the operator's client), trelk-ipfw and
trelk-sim, a systemd unit, manual pages and the control protocol reference.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# DESTDIR staging keeps CMAKE_INSTALL_PREFIX at /usr, so the configuration lands in /etc.
set(CPACK_SET_DESTDIR ON)
# The binaries are stripped, and their debugging symbols go to a package of their own,
# trelk-dbgsym_VERSION_ARCH.ddeb beside the .deb (under /usr/lib/debug/.build-id), as Debian's
# automatic debug packages do. CPack's DEB generator does both; stripping them before would
# leave it nothing to split.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  # The libraries the binaries link, with the versions dpkg-shlibdeps reads off them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libssl3, libedit2")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/conffiles ${CMAKE_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_SOURCE_DIR}/dist/debian/prerm ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
