# What a session script's opening comment lines (those before its first
# line that is not a comment) say about how it runs as a test:
#   # exit N         it must end with exit code N (default 0);
#   # manual clock   it runs on the manual clock (--manual-clock): for a
#                    script whose expectations need each tick in its place,
#                    which real time on a loaded machine does not promise;
#   # Linux only     it needs the Windows stand-in (it makes timeSetEvent
#                    fail, say): it carries the label win32 and the windows
#                    build leaves it out.
# Sets exit_var to the exit code, options_var to the options for
# `dravolin-sim run`, and linux_only_var to TRUE or FALSE.
function(dv_script_header script exit_var options_var linux_only_var)
  file(STRINGS "${script}" _lines)
  set(_exit 0)
  set(_options)
  set(_linux_only FALSE)
  foreach(_line IN LISTS _lines)
    if(NOT _line MATCHES "^#")
      break()
    endif()
    if(_line MATCHES "^#[ \t]*exit[ \t]+([0-9]+)")
      set(_exit "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^#[ \t]*manual clock([ \t:;,]|$)")
      list(APPEND _options --manual-clock)
    elseif(_line MATCHES "^#[ \t]*Linux only([ \t:;,]|$)")
      set(_linux_only TRUE)
    endif()
  endforeach()
  set(${exit_var} "${_exit}" PARENT_SCOPE)
  set(${options_var} "${_options}" PARENT_SCOPE)
  set(${linux_only_var} ${_linux_only} PARENT_SCOPE)
endfunction()
