# Run by `cmake --install` (see cmake/zuno_install.cmake): writes the files
# that depend on where the driver is installed, for this install's prefix,
# into a staging folder of the build tree, and installs them from there
# (file(INSTALL) adds DESTDIR and records them in install_manifest.txt).
#
# In: zuno_install_dirs (the configured libdir, includedir, datadir and
# sysconfdir, relative to the prefix or absolute), zuno_install_stage,
# zuno_install_vulkan_icd (the build tree's Vulkan manifest, named after the
# architecture), zuno_install_version; CMAKE_INSTALL_PREFIX.

function(zunop_install_files)
    list(GET zuno_install_dirs 0 CMAKE_INSTALL_LIBDIR)
    list(GET zuno_install_dirs 1 CMAKE_INSTALL_INCLUDEDIR)
    list(GET zuno_install_dirs 2 CMAKE_INSTALL_DATADIR)
    list(GET zuno_install_dirs 3 CMAKE_INSTALL_SYSCONFDIR)
    # The full paths for this prefix, with GNUInstallDirs' own rules (/etc
    # for the prefix /usr, /etc/opt/... for /opt/...).
    include(GNUInstallDirs)
    set(libdir ${CMAKE_INSTALL_FULL_LIBDIR})
    set(includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
    file(REMOVE_RECURSE ${zuno_install_stage})

    # pkg-config: name, version of the API the library implements, -l name,
    # what it is. GBM has no API version of its own: it is the library's.
    set(packages
        "egl|1.4|EGL|EGL library of the Zuno GPU driver"
        "glesv2|3.2|GLESv2|OpenGL ES 2.0 to 3.2 library of the Zuno GPU driver"
        "glesv1_cm|1.1|GLESv1_CM|OpenGL ES 1.1 library of the Zuno GPU driver"
        "gbm|${zuno_install_version}|gbm|GBM buffer management library of the Zuno GPU driver")
    # Paths under the prefix are written relative to ${prefix}, so that
    # PKG_CONFIG_SYSROOT_DIR and --define-prefix work on a staged tree.
    set(prefix ${CMAKE_INSTALL_PREFIX})
    foreach(var libdir includedir)
        cmake_path(IS_PREFIX prefix "${${var}}" NORMALIZE under_prefix)
        if(under_prefix AND NOT prefix STREQUAL "/")
            cmake_path(RELATIVE_PATH ${var} BASE_DIRECTORY "${prefix}" OUTPUT_VARIABLE rel)
            set(pc_${var} "\${prefix}/${rel}")
        else()
            set(pc_${var} "${${var}}")
        endif()
    endforeach()
    set(pc_files "")
    foreach(row IN LISTS packages)
        string(REPLACE "|" ";" row "${row}")
        list(GET row 0 name)
        list(GET row 1 version)
        list(GET row 2 lib)
        list(GET row 3 description)
        # gbm.h includes libdrm's drm_fourcc.h.
        set(requires "")
        if(name STREQUAL "gbm")
            set(requires "Requires.private: libdrm\n")
        endif()
        file(WRITE ${zuno_install_stage}/pkgconfig/${name}.pc
"prefix=${prefix}
libdir=${pc_libdir}
includedir=${pc_includedir}

Name: ${name}
Description: ${description}
Version: ${version}
${requires}Libs: -L\${libdir} -l${lib}
Cflags: -I\${includedir}
")
        list(APPEND pc_files ${zuno_install_stage}/pkgconfig/${name}.pc)
    endforeach()
    file(INSTALL ${pc_files} DESTINATION ${libdir}/pkgconfig)

    # The Vulkan driver manifest: the build tree's, naming the installed
    # library; its name holds the architecture, so both builds' manifests
    # sit in one folder.
    if(zuno_install_vulkan_icd)
        file(READ ${zuno_install_vulkan_icd} manifest)
        string(REPLACE "\\" "\\\\" json_library "${libdir}/libzuno.so")
        string(REPLACE "\"" "\\\"" json_library "${json_library}")
        string(JSON manifest SET "${manifest}" ICD library_path "\"${json_library}\"")
        get_filename_component(manifest_name ${zuno_install_vulkan_icd} NAME)
        file(WRITE ${zuno_install_stage}/${manifest_name} "${manifest}\n")
        file(INSTALL ${zuno_install_stage}/${manifest_name}
             DESTINATION ${CMAKE_INSTALL_FULL_DATADIR}/vulkan/icd.d)
    endif()

    # The OpenCL ICD loader opens the library by its soname, so one file
    # serves both architectures (the dynamic loader picks the matching one).
    file(WRITE ${zuno_install_stage}/zuno.icd "libzuno.so\n")
    file(INSTALL ${zuno_install_stage}/zuno.icd
         DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/OpenCL/vendors)
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()

zunop_install_files()
