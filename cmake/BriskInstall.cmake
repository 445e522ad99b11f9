# Installs of the files that system services read from fixed places: the
# systemd unit, the bus policy and the sysusers.d entry. Where each goes
# depends on the prefix, and the prefix is known for certain only when
# installing (`cmake --install build --prefix P` overrides the configured
# one), so the directory is chosen by the install script itself:
#
#   SYSTEM lib/<dir>  systemd reads package files from lib/<dir> under /usr
#                 and under /usr/local (lib/systemd/system, lib/sysusers.d),
#                 and the administrator's own from /etc/<dir>: every other
#                 prefix installs there;
#   DBUS          dbus-daemon reads system policies only from
#                 /usr/share/dbus-1/system.d and /etc/dbus-1/system.d, so the
#                 /usr prefix gets the former and every other one the latter.
#
# A DESTDIR is put in front of every directory, absolute or not, by
# file(INSTALL). OVERRIDE <dir> (a cache variable set at configure time)
# replaces the choice: a relative <dir> lies under the install prefix.
# EXEC_PREFIXED <text> replaces <text>, a path under /usr, by the same path
# under the install prefix (the unit's ExecStart).
function(brisk_install_system_file source)
  cmake_parse_arguments(ARG "DBUS" "SYSTEM;RENAME;OVERRIDE;EXEC_PREFIXED" "" ${ARGN})
  get_filename_component(name "${source}" NAME)
  if(ARG_RENAME)
    set(name "${ARG_RENAME}")
  endif()
  if(ARG_OVERRIDE)
    set(choose "set(dir \"${ARG_OVERRIDE}\")
      if(NOT IS_ABSOLUTE \"\${dir}\")
        set(dir \"\${prefix}/\${dir}\")
      endif()")
  elseif(ARG_DBUS)
    set(choose "if(prefix STREQUAL \"/usr\")
        set(dir \"/usr/share/dbus-1/system.d\")
      else()
        set(dir \"/etc/dbus-1/system.d\")
      endif()")
  else()
    string(REGEX REPLACE "^lib/" "" etc_dir "${ARG_SYSTEM}")
    set(choose "if(prefix STREQUAL \"/usr\" OR prefix STREQUAL \"/usr/local\")
        set(dir \"\${prefix}/${ARG_SYSTEM}\")
      else()
        set(dir \"/etc/${etc_dir}\")
      endif()")
  endif()
  set(edit "")
  if(ARG_EXEC_PREFIXED)
    string(REGEX REPLACE "^/usr" "" tail "${ARG_EXEC_PREFIXED}")
    set(edit "string(REPLACE \"${ARG_EXEC_PREFIXED}\" \"\${prefix}${tail}\" text \"\${text}\")")
  endif()
  # The file is written to a directory of its own (named after the DESTDIR
  # and prefix, and salted) before it is installed, so that installs side by
  # side (the tests) never read each other's half-written copy.
  install(CODE "
    block()
      string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
      ${choose}
      file(READ \"${source}\" text)
      ${edit}
      string(MD5 tag \"\$ENV{DESTDIR}\${prefix}\")
      string(RANDOM LENGTH 8 salt)
      set(staged \"${CMAKE_CURRENT_BINARY_DIR}/install-\${tag}-\${salt}\")
      file(WRITE \"\${staged}/${name}\" \"\${text}\")
      file(INSTALL DESTINATION \"\${dir}\" TYPE FILE FILES \"\${staged}/${name}\")
      file(REMOVE_RECURSE \"\${staged}\")
    endblock()
  ")
endfunction()
