# Lays an executable out as an application bundle:
#   <dir>/Velmor Desktop.app/Contents/MacOS/<exe>
#   <dir>/Velmor Desktop.app/Contents/Resources/...
# The development backend goes into the resources so every build has one, and
# with it the marker of a development bundle (Resources/development), which a
# package keeps only when it is made with --development.
set(VELMOR_BUNDLE_NAME "Velmor Desktop.app")

function(velmor_bundle target dir)
  set(contents "${dir}/${VELMOR_BUNDLE_NAME}/Contents")
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${contents}/MacOS"
    OUTPUT_NAME velmor-desktop)
  set(res "${contents}/Resources")
  set(backend_src "${PROJECT_SOURCE_DIR}/dev/backend/velmor-backend")
  set(backend_dst "${res}/binaries/velmor-backend/velmor-backend")
  set(icons_src "${PROJECT_SOURCE_DIR}/scripts/pack/assets")
  add_custom_command(
    OUTPUT "${backend_dst}" "${res}/icons/icon.png" "${res}/development"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${res}/binaries/velmor-backend" "${res}/icons"
    COMMAND ${CMAKE_COMMAND} -E echo "a development bundle: the web inspector and the console log are open to it" > "${res}/development"
    COMMAND ${CMAKE_COMMAND} -E copy "${backend_src}" "${backend_dst}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${icons_src}/icon.png" "${icons_src}/icon.icns" "${res}/icons/"
    DEPENDS "${backend_src}" "${icons_src}/icon.png" "${icons_src}/icon.icns"
    COMMENT "Laying out ${target} bundle resources")
  add_custom_target(${target}_resources DEPENDS "${backend_dst}" "${res}/icons/icon.png" "${res}/development")
  add_dependencies(${target} ${target}_resources)
  set_property(TARGET ${target} PROPERTY VELMOR_BUNDLE_DIR "${dir}/${VELMOR_BUNDLE_NAME}")
endfunction()
