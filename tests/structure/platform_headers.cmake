# The runtime's core (runtime/src, runtime/include) and the program (src/)
# include no GTK, WebKit or GLib header: in the runtime only the Linux backend
# does, with the test control socket that drives it and the build tool that
# reads the icon. Run as: cmake -DROOT=<source dir> -P platform_headers.cmake
cmake_minimum_required(VERSION 3.25)
set(platform_include
  "#[ \t]*include[ \t]*[<\"](gtk|gdk|gdk-pixbuf|webkit2|webkit|JavaScriptCore|jsc|glib|gio|gobject|libsoup|libayatana-appindicator)[-./]")
# A core file must not reach the backend's headers either.
set(backend_include "#[ \t]*include[ \t]*\"[./]*linux/")
set(allowed "^runtime/linux/|^runtime/testkit/|^runtime/tools/icon_rgba\\.cpp$")

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/runtime/*" "${ROOT}/src/*")
set(offending)
set(backend_files 0)
foreach(file ${files})
  if(NOT file MATCHES "\\.(cpp|hpp|h|cc)$")
    continue()
  endif()
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "${platform_include}")
      if(file MATCHES "^runtime/linux/")
        math(EXPR backend_files "${backend_files} + 1")
      endif()
      if(NOT file MATCHES "${allowed}")
        list(APPEND offending "${file}: ${line}")
      endif()
    elseif(line MATCHES "${backend_include}" AND file MATCHES "^(runtime/src|runtime/include|src)/")
      list(APPEND offending "${file}: ${line}")
    endif()
  endforeach()
endforeach()

# The pattern itself must still find the backend's headers.
if(backend_files EQUAL 0)
  message(FATAL_ERROR "no platform include found in runtime/linux: the check is broken")
endif()
if(offending)
  list(JOIN offending "\n  " text)
  message(FATAL_ERROR "platform headers outside the Linux backend:\n  ${text}")
endif()
message(STATUS "platform headers only in runtime/linux (${backend_files} includes)")
