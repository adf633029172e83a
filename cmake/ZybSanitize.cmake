# Sanitizer build (-DZYB_SANITIZE=ON): every deliverable, stand-in and test program is built with
# AddressSanitizer (LeakSanitizer included) and UndefinedBehaviorSanitizer. The first finding ends
# the process with a non-zero exit status, so a finding in any test is a failed test.
#
# The runtime is a shared library (GCC's libasan/libubsan, clang's libclang_rt.asan with
# -shared-libsan), so that modules keep linking with --no-undefined and a program that loads a
# module only needs that one library. A program that is not built here but loads one of our
# modules (pkcs11-tool loading the software token, a real browser loading the plug-in) must get
# the runtime preloaded: ZYB_SANITIZER_PRELOAD is its path (tests/sanitizer puts a pkcs11-tool
# that does so first on the tests' PATH).
#
# With clang the build also has the libFuzzer targets of tests/fuzz (ZYB_FUZZ).

set(_zyb_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${_zyb_san_flags})
add_link_options(${_zyb_san_flags})
# The code under test and the tests tell the build apart by this (for instance to leave out a
# valgrind run, which cannot run a sanitized program).
add_compile_definitions(ZYB_SANITIZE=1)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-shared-libsan)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
    OUTPUT_VARIABLE ZYB_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  # clang's runtime lies outside the library search path: every program finds it through its
  # RUNPATH. Modules need no entry of their own (the program has loaded the runtime before them),
  # so the plug-in folder's libraries keep $ORIGIN alone.
  if(NOT EXISTS "${ZYB_SANITIZER_PRELOAD}")
    message(FATAL_ERROR "clang's sanitizer runtime is missing (Debian package libclang-rt-14-dev)")
  endif()
  get_filename_component(ZYB_SANITIZER_RUNTIME_DIR "${ZYB_SANITIZER_PRELOAD}" DIRECTORY)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,-rpath,${ZYB_SANITIZER_RUNTIME_DIR}")
  set(ZYB_FUZZ ON)
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _zyb_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE _zyb_ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZYB_SANITIZER_PRELOAD "${_zyb_asan}:${_zyb_ubsan}")
  get_filename_component(ZYB_SANITIZER_RUNTIME_DIR "${_zyb_asan}" DIRECTORY)
  set(ZYB_FUZZ OFF)
  message(STATUS "Sanitizer build with ${CMAKE_CXX_COMPILER_ID}: the fuzz targets need clang")
endif()
# Leaks inside libraries that are not ours (LSAN_OPTIONS=suppressions=...).
set(ZYB_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan-suppressions.txt)
message(STATUS "Sanitizer runtime for programs built elsewhere: ${ZYB_SANITIZER_PRELOAD}")
