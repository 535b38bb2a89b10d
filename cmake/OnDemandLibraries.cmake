# Libraries the core opens on first use instead of at start (libcurl,
# libsodium, libarchive: runtime/src/shared_library.hpp). The target
# velmor_on_demand_libraries carries their headers and, as RUNTIME_<PREFIX>_LIBRARY,
# the file name the dynamic loader knows each by (its SONAME), without linking
# them. The names also go to ${VELMOR_ON_DEMAND_LIST} ("<soname> <path>" a
# line), from which scripts/package adds the packages to the Depends that
# dpkg-shlibdeps, reading only the executable's NEEDED entries, cannot see.

set(VELMOR_ON_DEMAND_LIST "${CMAKE_BINARY_DIR}/on_demand_libraries.txt")
add_library(velmor_on_demand_libraries INTERFACE)
target_link_libraries(velmor_on_demand_libraries INTERFACE ${CMAKE_DL_LIBS})
set(velmor_on_demand_lines "")

# velmor_on_demand_library(<prefix> <name>): lib<name> of the pkg-config
# module found as <prefix>.
function(velmor_on_demand_library prefix name)
  set(file "")
  foreach(candidate ${${prefix}_LINK_LIBRARIES})
    get_filename_component(base "${candidate}" NAME)
    if(base MATCHES "^lib${name}\\.so")
      set(file "${candidate}")
    endif()
  endforeach()
  if(NOT file)
    message(FATAL_ERROR "pkg-config's ${prefix} gives no lib${name}.so: ${${prefix}_LINK_LIBRARIES}")
  endif()
  execute_process(COMMAND "${CMAKE_READELF}" -d "${file}"
    OUTPUT_VARIABLE dynamic ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "no SONAME in ${file} (${CMAKE_READELF} -d: ${rc} ${err})")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  get_filename_component(dir "${file}" DIRECTORY)
  if(NOT EXISTS "${dir}/${soname}")
    message(FATAL_ERROR "${file} names itself ${soname}, which ${dir} does not hold")
  endif()
  target_include_directories(velmor_on_demand_libraries SYSTEM INTERFACE
    "$<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_INCLUDE_DIRECTORIES>")
  target_compile_definitions(velmor_on_demand_libraries INTERFACE
    "RUNTIME_${prefix}_LIBRARY=\"${soname}\"")
  set(velmor_on_demand_lines "${velmor_on_demand_lines}${soname} ${dir}/${soname}\n" PARENT_SCOPE)
endfunction()

velmor_on_demand_library(CURL curl)
velmor_on_demand_library(SODIUM sodium)
velmor_on_demand_library(ARCHIVE archive)
file(CONFIGURE OUTPUT "${VELMOR_ON_DEMAND_LIST}" CONTENT "${velmor_on_demand_lines}")
