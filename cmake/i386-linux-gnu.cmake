# Toolchain of the 32-bit build (Debian multiarch, i386): the host's GCC with -m32 and the :i386
# development packages in /usr/lib/i386-linux-gnu. Used as
#   cmake -S . -B build32 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake
# Building runs none of the programs it makes; the tests run them natively where the kernel runs
# i386 programs, else under qemu-user (scripts/i386-host.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()

# pkg-config reads the i386 package files only (and the architecture-independent ones), plus the
# project's own files for i386 libraries that Debian ships without development files.
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig:${CMAKE_CURRENT_LIST_DIR}/i386-pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
