# LLVM and clang 14 as two imported shared libraries: zuno::llvm
# (libLLVM-14.so) and zuno::clang (libclang-cpp.so.14, which needs
# zuno::llvm). Both are shared: a static LLVM loaded beside libclang-cpp
# registers its command-line options twice and aborts at load.
#
# Only the files below are used, not LLVM's CMake package: its exports name
# every LLVM tool and static library, which the i386 build does not unpack
# (see scripts/setup.sh). The i386 toolchain file sets the three paths.
set(ZUNO_LLVM_INCLUDE_DIR /usr/lib/llvm-14/include CACHE PATH
    "LLVM and clang 14 headers of the target architecture")
set(ZUNO_LLVM_LIBRARY /usr/lib/llvm-14/lib/libLLVM-14.so CACHE FILEPATH
    "libLLVM-14.so of the target architecture")
set(ZUNO_CLANG_LIBRARY /usr/lib/llvm-14/lib/libclang-cpp.so.14 CACHE FILEPATH
    "libclang-cpp.so.14 of the target architecture")

foreach(f ${ZUNO_LLVM_INCLUDE_DIR}/llvm/Config/llvm-config.h ${ZUNO_LLVM_INCLUDE_DIR}/clang/Basic/Version.h
          ${ZUNO_LLVM_LIBRARY} ${ZUNO_CLANG_LIBRARY})
    if(NOT EXISTS ${f})
        message(FATAL_ERROR "${f} is missing: run scripts/setup.sh")
    endif()
endforeach()
file(STRINGS ${ZUNO_LLVM_INCLUDE_DIR}/llvm/Config/llvm-config.h zuno_llvm_major
     REGEX "#define LLVM_VERSION_MAJOR ")
if(NOT zuno_llvm_major MATCHES " 14$")
    message(FATAL_ERROR "${ZUNO_LLVM_INCLUDE_DIR} does not hold LLVM 14 (${zuno_llvm_major})")
endif()

# Imported include directories are system ones, so LLVM's headers stay out of
# the project's warnings.
#
# The libraries are release builds, and some of LLVM's classes have members
# only without NDEBUG (ScheduleDAGMI's count of scheduled instructions, for
# one): code that includes the headers must see the layout the library was
# built with, or a Debug tree's subclasses free wild pointers. NDEBUG comes
# with the headers, as release trees define it anyway.
add_library(zuno::llvm SHARED IMPORTED GLOBAL)
set_target_properties(zuno::llvm PROPERTIES
    IMPORTED_LOCATION ${ZUNO_LLVM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZUNO_LLVM_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS NDEBUG)
add_library(zuno::clang SHARED IMPORTED GLOBAL)
set_target_properties(zuno::clang PROPERTIES
    IMPORTED_LOCATION ${ZUNO_CLANG_LIBRARY}
    INTERFACE_LINK_LIBRARIES zuno::llvm)
