# The 32-bit little-endian hard-float build (i386 with SSE2 floating point, so
# float results do not depend on x87 excess precision). The flags sit in the
# compiler variable itself, so a later -DCMAKE_CXX_FLAGS cannot drop them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc -m32 -msse2 -mfpmath=sse)
set(CMAKE_CXX_COMPILER g++ -m32 -msse2 -mfpmath=sse)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
# pkg-config looks at the i386 packages' files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# LLVM and clang 14: the runtime libLLVM of libllvm14:i386, and the headers
# and libclang-cpp that scripts/setup.sh unpacks (they cannot be installed
# beside the amd64 ones).
set(zuno_llvm_i386 ${CMAKE_CURRENT_LIST_DIR}/../build/llvm-i386/root)
get_filename_component(zuno_llvm_i386 ${zuno_llvm_i386} ABSOLUTE)
set(ZUNO_LLVM_INCLUDE_DIR ${zuno_llvm_i386}/include CACHE PATH "")
set(ZUNO_LLVM_LIBRARY /usr/lib/i386-linux-gnu/libLLVM-14.so.1 CACHE FILEPATH "")
set(ZUNO_CLANG_LIBRARY ${zuno_llvm_i386}/lib/libclang-cpp.so.14 CACHE FILEPATH "")
