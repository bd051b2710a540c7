# cmake -DHEADER=host/win32.h -DOUT=names.h -P cmake/Win32DeclNames.cmake
#
# Lists every name that host/win32.h declares for platforms other than
# Windows, one macro per name, for the drift check (tests/windows) to set
# against Windows' own headers:
#   DV_TYPE(name)      a type alias              using NAME = ...;
#   DV_HANDLE(name)    an opaque handle struct    struct NAME;
#   DV_STRUCT(name)    a struct with fields       struct NAME {
#   DV_CONSTANT(name)  a constant                 constexpr T NAME = ...;
#   DV_INLINE(name)    an inline function         constexpr T NAME(...)
#   DV_FUNCTION(name)  a function of Windows      in the extern "C" block
# A declaration of any other shape stops the build, so nothing the header
# declares can escape the check.
if(NOT HEADER OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DHEADER=<win32.h> -DOUT=<names.h> -P Win32DeclNames.cmake")
endif()
file(STRINGS ${HEADER} lines)

set(id "[A-Za-z_][A-Za-z0-9_]*")
set(in_own FALSE)
set(in_functions FALSE)
set(out "// Generated from ${HEADER} by cmake/Win32DeclNames.cmake.\n")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#else  // the module's own declarations")
    set(in_own TRUE)
    continue()
  endif()
  if(NOT in_own)
    continue()
  endif()
  if(line MATCHES "^#endif  // own declarations")
    set(in_own FALSE)
    continue()
  endif()
  if(line MATCHES "^extern \"C\" {")
    set(in_functions TRUE)
    continue()
  endif()
  # Blank lines, comments, preprocessor lines, continuation and body lines
  # (indented), closing braces.
  if(line MATCHES "^[ \t]*$" OR line MATCHES "^//" OR line MATCHES "^#" OR line MATCHES "^[ \t]"
     OR line MATCHES "^}")
    if(line MATCHES "^}$" AND in_functions)
      set(in_functions FALSE)
    endif()
    continue()
  endif()
  if(in_functions)
    if(line MATCHES "^[A-Za-z_][A-Za-z0-9_ *]* \\**(${id})\\(")
      string(APPEND out "DV_FUNCTION(${CMAKE_MATCH_1})\n")
    else()
      message(FATAL_ERROR "${HEADER}: not a function declaration the check knows: ${line}")
    endif()
  elseif(line MATCHES "^using (${id}) =")
    string(APPEND out "DV_TYPE(${CMAKE_MATCH_1})\n")
  elseif(line MATCHES "^struct (${id});")
    string(APPEND out "DV_HANDLE(${CMAKE_MATCH_1})\n")
  elseif(line MATCHES "^struct (${id}) {")
    string(APPEND out "DV_STRUCT(${CMAKE_MATCH_1})\n")
  elseif(line MATCHES "^constexpr [A-Za-z_][A-Za-z0-9_:]* (${id}) =")
    string(APPEND out "DV_CONSTANT(${CMAKE_MATCH_1})\n")
  elseif(line MATCHES "^constexpr [A-Za-z_][A-Za-z0-9_:]* (${id})\\(")
    string(APPEND out "DV_INLINE(${CMAKE_MATCH_1})\n")
  else()
    message(FATAL_ERROR "${HEADER}: a declaration the drift check does not know: ${line}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER}: no declarations found for the drift check")
endif()
# Rewritten only when it changes, so an unrelated edit rebuilds nothing.
set(tmp "${OUT}.tmp")
file(WRITE ${tmp} "${out}")
file(COPY_FILE ${tmp} ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${tmp})
