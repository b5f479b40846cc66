# Writes and installs a unit (pizarra@.service, say); run by cmake --install
# (and cpack), where CMAKE_INSTALL_PREFIX is the prefix of this install. Set
# by the caller:
#   PIZARRA_UNIT_TEMPLATE  the unit's template
#   PIZARRA_UNIT_STAGED    where to write the unit before installing it
#   PIZARRA_UNITDIR        the directory chosen at configure time, or empty
#   PIZARRA_SYSTEMD_DIR    pkg-config's systemdsystemunitdir, or empty
#   PIZARRA_BINDIR         the binary's directory, relative to the prefix or absolute
#   PIZARRA_PROGRAM        the binary the unit runs (pizarra when unset)

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
set(prefix_dir "${prefix}/")
if(prefix STREQUAL "/")
  set(prefix_dir "/")
endif()

set(systemd_under_prefix -1)
if(PIZARRA_SYSTEMD_DIR AND IS_ABSOLUTE "${PIZARRA_SYSTEMD_DIR}")
  string(FIND "${PIZARRA_SYSTEMD_DIR}/" "${prefix_dir}" systemd_under_prefix)
endif()

if(PIZARRA_UNITDIR)
  set(unitdir "${PIZARRA_UNITDIR}")
elseif(PIZARRA_SYSTEMD_DIR AND IS_ABSOLUTE "${PIZARRA_SYSTEMD_DIR}"
       AND (prefix STREQUAL "/usr" OR systemd_under_prefix EQUAL 0))
  set(unitdir "${PIZARRA_SYSTEMD_DIR}")
else()
  set(unitdir "lib/systemd/system")
endif()
if(NOT IS_ABSOLUTE "${unitdir}")
  set(unitdir "${prefix}/${unitdir}")
endif()

if(NOT PIZARRA_PROGRAM)
  set(PIZARRA_PROGRAM pizarra)
endif()
if(IS_ABSOLUTE "${PIZARRA_BINDIR}")
  set(PIZARRA_EXECUTABLE "${PIZARRA_BINDIR}/${PIZARRA_PROGRAM}")
else()
  set(PIZARRA_EXECUTABLE "${prefix}/${PIZARRA_BINDIR}/${PIZARRA_PROGRAM}")
endif()

configure_file("${PIZARRA_UNIT_TEMPLATE}" "${PIZARRA_UNIT_STAGED}" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${PIZARRA_UNIT_STAGED}")
