# Included after the top-level project() of the tree being traced (CMAKE_PROJECT_zyb_INCLUDE):
# adds the trace_sign driver once every target of that tree exists. Not part of the project's build.
set(TRACE_SIGN_TARGET_FILE ${CMAKE_CURRENT_LIST_DIR}/trace_sign_target.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${TRACE_SIGN_TARGET_FILE})
