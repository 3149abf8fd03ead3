# corvane_windows_resources(TARGET DESCRIPTION): gives a Windows program its resources: the icon
# MAINICON in every size, a manifest and version information with the project's version.
function(corvane_windows_resources target description)
  set(RC_PROGRAM ${target})
  string(REPLACE "-" "." RC_PROGRAM_ID ${target})
  set(RC_DESCRIPTION "${description}")
  set(RC_ICON ${PROJECT_SOURCE_DIR}/app/icon/MAINICON.ico)
  set(RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  set(resources ${PROJECT_SOURCE_DIR}/app/resources)
  configure_file(${resources}/program.manifest.in ${RC_MANIFEST} @ONLY)
  configure_file(${resources}/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  # windres does not see what the script includes: a new icon or manifest rebuilds it.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
                              OBJECT_DEPENDS "${RC_ICON};${RC_MANIFEST}")
endfunction()
