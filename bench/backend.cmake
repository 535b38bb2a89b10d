# The backend supervisor's benchmark: the watcher on standard-error floods and
# the time from a launch to its announced port, each beside bare POSIX.
add_executable(velmor_backend_bench ${CMAKE_CURRENT_LIST_DIR}/backend_bench.cpp)
target_link_libraries(velmor_backend_bench PRIVATE velmor_app velmor_runtime_platform)
target_compile_definitions(velmor_backend_bench PRIVATE
  VELMOR_BACKEND_SCRIPT="${PROJECT_SOURCE_DIR}/dev/backend/velmor-backend")
