# Helpers shared by the subsystems' CMake files.

# Folder of an installed plug-in, below the install prefix (`cmake --install build --prefix P`
# puts every deliverable and zyb.cfg into P/lib/zyb-plugin).
set(ZYB_INSTALL_PLUGIN_DIR lib/zyb-plugin CACHE STRING "Plug-in folder below the install prefix")

# A shared library that ships in the plug-in folder. Its RUNPATH is $ORIGIN and nothing else, in
# the build tree as installed, so that it finds its siblings wherever the folder is copied and
# never a library of the build folder.
function(zyb_deliverable target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ZYB_PLUGIN_DIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags -Wl,--no-undefined)
  install(TARGETS ${target} LIBRARY DESTINATION ${ZYB_INSTALL_PLUGIN_DIR})
endfunction()

# A shared library that only the tests load (stand-ins for outside modules).
function(zyb_test_module target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ZYB_TESTBIN_DIR}
    BUILD_RPATH "$ORIGIN;${ZYB_PLUGIN_DIR}")
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
endfunction()

# A test that compares `nm -D --defined-only` of a module with a list of expected exports
# (one symbol a line in `expected_file`).
function(zyb_exports_test name target expected_file)
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:${target}> ${expected_file})
endfunction()
