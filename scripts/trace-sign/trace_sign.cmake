# Included after the top-level project() of the tree being traced (CMAKE_PROJECT_zyb_INCLUDE):
# adds the trace_sign driver once every target of that tree exists. Not part of the project's build.
set(TRACE_SIGN_DIR ${CMAKE_CURRENT_LIST_DIR})
function(trace_sign_add)
  add_executable(trace_sign EXCLUDE_FROM_ALL ${TRACE_SIGN_DIR}/trace_sign.cpp ${CMAKE_SOURCE_DIR}/bench/bench_token.cpp)
  # The driver holds the hooks; it is not traced itself, and exports the hooks to the traced modules.
  target_compile_options(trace_sign PRIVATE -fno-instrument-functions)
  target_include_directories(trace_sign PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(trace_sign PRIVATE zyb bench_p11 test_common kstore zyb_platform OpenSSL::Crypto
    ${CMAKE_DL_LIBS})
  target_link_options(trace_sign PRIVATE -rdynamic)
  target_compile_definitions(trace_sign PRIVATE GOSTCARD_MODULE_PATH="$<TARGET_FILE:gostcard>")
  set_target_properties(trace_sign PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZYB_TESTBIN_DIR})
  add_dependencies(trace_sign gostcard softgost scrivet)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL trace_sign_add)
