# Writes the desktop entry for the prefix that `cmake --install` installs to
# and installs it, so that its Exec line names the installed program by its
# full path (a prefix whose bin/ is not on PATH, /opt/tolva for one, still
# gives a launcher that starts it). The install rules of the top-level
# CMakeLists.txt set TOLVA_DESKTOP_TEMPLATE, TOLVA_DESKTOP_OUTPUT,
# TOLVA_BINDIR and TOLVA_APPLICATIONS_DIR before they run this.

function(tolva_installed_path dir result)
  if(IS_ABSOLUTE "${dir}")
    set(${result} "${dir}" PARENT_SCOPE)
  else()
    set(${result} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tolva_installed_path("${TOLVA_BINDIR}" bindir)
tolva_installed_path("${TOLVA_APPLICATIONS_DIR}" applications)
set(program "${bindir}/tolva")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character: no desktop entry can name ${program}")
endif()

# A path of plain characters stands as it is. Any other goes in double
# quotes, with the characters that quoting reserves escaped by a backslash;
# then every backslash is doubled, as the file's string values escape it
# (and a reader undoes that before the quoting). A percent sign is doubled
# too, as field codes begin with one.
set(exec "${program}")
if(NOT exec MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" TOLVA_DESKTOP_EXEC "${exec}")

configure_file("${TOLVA_DESKTOP_TEMPLATE}" "${TOLVA_DESKTOP_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${TOLVA_DESKTOP_OUTPUT}")
