# Runs when the tree is installed (cmake --install, make install, CPack): the configuration
# directory and the unit's paths follow the prefix of this installation. An operator's own
# trelk.conf or firewall.sh is never replaced; a changed one is put beside it as FILE.new.
#
# Set by cmake/install.cmake: TRELK_SOURCE_DIR, TRELK_STAGING_DIR and the directories as
# GNUInstallDirs has them (TRELK_SYSCONFDIR, TRELK_SBINDIR, TRELK_UNITDIR).

# Relative directories hang below the prefix; for the prefix /usr the configuration goes to
# /etc, as GNUInstallDirs has it.
function(trelk_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(${out} "/etc" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

trelk_full_dir(sysconfdir_full "${TRELK_SYSCONFDIR}")
trelk_full_dir(SBINDIR "${TRELK_SBINDIR}")
trelk_full_dir(unitdir "${TRELK_UNITDIR}")
set(CONFDIR "${sysconfdir_full}/trelk")

# Installations may run at the same time (into other DESTDIRs, with other prefixes): each
# prepares its files apart.
string(MD5 staging_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(TRELK_STAGING_DIR "${TRELK_STAGING_DIR}/${staging_key}")
file(MAKE_DIRECTORY "${TRELK_STAGING_DIR}")

# The shipped configuration names its files under /etc/trelk.
file(READ "${TRELK_SOURCE_DIR}/examples/trelk.conf" conf)
if(NOT CONFDIR STREQUAL "/etc/trelk")
  string(REPLACE "/etc/trelk/" "${CONFDIR}/" conf "${conf}")
endif()
file(WRITE "${TRELK_STAGING_DIR}/trelk.conf" "${conf}")
configure_file("${TRELK_SOURCE_DIR}/examples/firewall.sh" "${TRELK_STAGING_DIR}/firewall.sh" COPYONLY)

# logrotate's file for trelk_logfile, under the same directory as the configuration's.
configure_file("${TRELK_SOURCE_DIR}/dist/logrotate" "${TRELK_STAGING_DIR}/logrotate" COPYONLY)

set(trelk_conf_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(trelk_script_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Staged name, directory, installed name.
foreach(entry "trelk.conf|${CONFDIR}|trelk.conf" "firewall.sh|${CONFDIR}|firewall.sh"
              "logrotate|${sysconfdir_full}/logrotate.d|trelk")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 staged)
  list(GET entry 1 dir)
  list(GET entry 2 f)
  if(f STREQUAL "firewall.sh")
    set(perms ${trelk_script_perms})
  else()
    set(perms ${trelk_conf_perms})
  endif()
  set(installed "$ENV{DESTDIR}${dir}/${f}")
  set(name "${f}")
  if(EXISTS "${installed}")
    file(SHA256 "${installed}" old)
    file(SHA256 "${TRELK_STAGING_DIR}/${staged}" new)
    if(old STREQUAL new)
      message(STATUS "Up-to-date: ${installed}")
      continue()
    endif()
    set(name "${f}.new")
    message(STATUS "Keeping ${installed}; the shipped one is ${f}.new")
  endif()
  file(INSTALL "${TRELK_STAGING_DIR}/${staged}" DESTINATION "${dir}" RENAME "${name}" PERMISSIONS ${perms})
endforeach()

configure_file("${TRELK_SOURCE_DIR}/dist/trelk.service.in" "${TRELK_STAGING_DIR}/trelk.service" @ONLY)
file(INSTALL "${TRELK_STAGING_DIR}/trelk.service" DESTINATION "${unitdir}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
