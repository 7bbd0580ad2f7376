# What `cmake --install` puts where: libzuno.so under its soname, the API
# library names as links to it, the GBM header, the pkg-config files, the
# Vulkan driver manifest and the OpenCL ICD registration. DESTDIR stages all
# of it. Files that name an installed path are written at install time
# (cmake/zuno_install_files.cmake), so they follow `cmake --install --prefix`
# as well as CMAKE_INSTALL_PREFIX.

# Debian multiarch: each architecture's libraries in lib/<triplet> under any
# prefix, so the 64-bit and the i386 build install side by side.
# GNUInstallDirs would choose this for /usr only, and never for the i386
# build, which counts as cross-compiled. The default does not depend on the
# prefix, so GNUInstallDirs' memory of the last prefix (it moves a default
# libdir when the prefix changes) is dropped.
if(CMAKE_LIBRARY_ARCHITECTURE)
    if(NOT DEFINED CMAKE_INSTALL_LIBDIR)
        set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
            "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})")
    endif()
    unset(_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX CACHE)
endif()
include(GNUInstallDirs)

install(TARGETS zuno LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# LLVM or clang libraries that the dynamic linker's own directories do not
# hold (the i386 build's libclang-cpp, unpacked beside the build) are found
# through the installed library's run path.
foreach(zuno_lib IN ITEMS ${ZUNO_LLVM_LIBRARY} ${ZUNO_CLANG_LIBRARY})
    get_filename_component(zuno_lib_name ${zuno_lib} NAME)
    get_filename_component(zuno_lib_dir ${zuno_lib} DIRECTORY)
    set(zuno_lib_found FALSE)
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
        if(EXISTS ${dir}/${zuno_lib_name})
            set(zuno_lib_found TRUE)
        endif()
    endforeach()
    if(NOT zuno_lib_found)
        set_property(TARGET zuno APPEND PROPERTY INSTALL_RPATH ${zuno_lib_dir})
    endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/egl/gbm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The names programs load the APIs by and the names `-l` finds, as relative
# links beside the library; programs linked through them record libzuno.so.
set(zuno_install_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${zuno_install_links_dir})
set(zuno_install_links "")
foreach(name libEGL.so.1 libGLESv2.so.2 libGLESv1_CM.so.1 libgbm.so.1
             libEGL.so libGLESv2.so libGLESv1_CM.so libgbm.so)
    file(CREATE_LINK libzuno.so ${zuno_install_links_dir}/${name} SYMBOLIC)
    list(APPEND zuno_install_links ${zuno_install_links_dir}/${name})
endforeach()
install(FILES ${zuno_install_links} DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(CODE "
set(zuno_install_dirs \"${CMAKE_INSTALL_LIBDIR}\" \"${CMAKE_INSTALL_INCLUDEDIR}\"
    \"${CMAKE_INSTALL_DATADIR}\" \"${CMAKE_INSTALL_SYSCONFDIR}\")
set(zuno_install_stage \"${CMAKE_BINARY_DIR}/install-files\")
set(zuno_install_vulkan_icd \"${ZUNO_VULKAN_ICD}\")
set(zuno_install_version \"${PROJECT_VERSION}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/zuno_install_files.cmake\")
")
