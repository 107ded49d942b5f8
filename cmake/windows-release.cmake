# The Windows programs as a release ships them: a version resource and an application manifest in each
# (oskavel_windows_resources), and the same bytes from the same source whatever its directory, the build's
# directory or the time of the build.
if(NOT WIN32)
  function(oskavel_windows_resources)
  endfunction()
  return()
endif()

enable_language(RC)
# Paths in debug information and __FILE__ name the tree, not where it lies. GCC tries the last map first,
# so the build directory wins where it lies inside the source tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=src -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
# No link time in the PE header (its TimeDateStamp is 0).
add_link_options(-Wl,--no-insert-timestamp)

# oskavel_windows_resources(<target> <description>): the version resource (file and product version from
# the project, the product version text as --version prints it) and the manifest (Windows 10 and 11, UTF-8
# as the active code page, asInvoker, long paths) of <target>.exe.
function(oskavel_windows_resources target description)
  set(OSKAVEL_RC_NAME ${target})
  set(OSKAVEL_RC_DESCRIPTION "${description}")
  set(OSKAVEL_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(OSKAVEL_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(dir ${PROJECT_BINARY_DIR}/generated/windows)
  set(OSKAVEL_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/app.manifest.in ${OSKAVEL_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  # windres reads the manifest itself: a changed one rebuilds the resource.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${OSKAVEL_RC_MANIFEST})
endfunction()
