# Every .cpp file of the tree is in a target's source list: nothing is left out
# of the build without anyone deciding so. Run as:
#   cmake -DROOT=<source dir> -DLISTED=<file of listed sources> -P source_lists.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${LISTED}")
  message(FATAL_ERROR "no list of sources at ${LISTED}: configure the build first")
endif()
file(STRINGS "${LISTED}" listed)
file(GLOB_RECURSE present RELATIVE "${ROOT}"
  "${ROOT}/runtime/*.cpp" "${ROOT}/src/*.cpp" "${ROOT}/tests/*.cpp" "${ROOT}/bench/*.cpp"
  "${ROOT}/fuzz/*.cpp" "${ROOT}/dev/*.cpp" "${ROOT}/cmake/*.cpp" "${ROOT}/scripts/*.cpp")
list(LENGTH listed count)
if(count EQUAL 0)
  message(FATAL_ERROR "the list of sources is empty: the check is broken")
endif()
set(missing)
foreach(file ${present})
  if(NOT file IN_LIST listed)
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "sources in no source list:\n  ${text}")
endif()
message(STATUS "every source is listed (${count} listed)")
