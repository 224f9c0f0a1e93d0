# Cross build for the board (64-bit ARM) with Debian's aarch64 cross compiler.
# The board's libraries come from Debian's arm64 packages: those that install
# beside the machine's own under /usr/lib/aarch64-linux-gnu, and the rest
# unpacked into HARTGW_ARM64_DEPS (see scripts/cross-test).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(HARTGW_ARM64_DEPS "" CACHE PATH "Unpacked arm64 packages that cannot be installed beside the machine's own")
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${HARTGW_ARM64_DEPS})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(HARTGW_ARM64_DEPS)
  include_directories(SYSTEM ${HARTGW_ARM64_DEPS}/usr/include)
  link_directories(${HARTGW_ARM64_DEPS}/usr/lib/aarch64-linux-gnu)
  add_link_options(-Wl,-rpath-link,${HARTGW_ARM64_DEPS}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,/usr/lib/aarch64-linux-gnu)
  # Only the build tree's programs look there (an RPATH, which unlike RUNPATH
  # also serves the libraries' own dependencies); installed ones use the
  # board's paths.
  set(CMAKE_BUILD_RPATH ${HARTGW_ARM64_DEPS}/usr/lib/aarch64-linux-gnu)
  add_link_options(-Wl,--disable-new-dtags)
endif()
# Test programs run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
