# zuno_add_module(NAME SOURCES...): one module of the driver as an object
# library; its objects go into both libzuno.so and the test archive.
function(zuno_add_module name)
    add_library(${name} OBJECT ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set(ZUNO_MODULES ${ZUNO_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# zuno_add_test_module(NAME SOURCES...): an object library like a module's
# whose objects go only into the test archive, not into libzuno.so.
function(zuno_add_test_module name)
    add_library(${name} OBJECT ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set(ZUNO_TEST_MODULES ${ZUNO_TEST_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# The time one test case may take. Sanitized code runs several times slower,
# and the sweeps of the math library and the compiler corpus come near the
# plain limit there.
if(ZUNO_SANITIZE)
    set(ZUNO_TEST_TIMEOUT 360)
else()
    set(ZUNO_TEST_TIMEOUT 120)
endif()

# The address sanitizer's options for the project's programs that load the
# compiler (tests/zuno_sanitizer_options.cpp says why): linked into the
# programs built here, and ZUNO_TEST_ASAN_OPTIONS for the environment of
# those that come from outside or load the driver through a loader.
set(ZUNO_TEST_ASAN_OPTIONS)
if(ZUNO_SANITIZE AND NOT ZUNO_SANITIZE STREQUAL "thread")
    set(ZUNO_TEST_ASAN_OPTIONS allow_user_poisoning=0)
endif()
function(zuno_use_test_sanitizer_options name)
    if(ZUNO_TEST_ASAN_OPTIONS)
        # They must reach the shared ASan runtime.
        target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/zuno_sanitizer_options.cpp)
        target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=__asan_default_options)
    endif()
endfunction()

# zuno_add_test(NAME SOURCES...): one GoogleTest program of a module, linked
# against the test archive; every test case runs in its own process, since
# several touch process-wide state (settings, singletons).
function(zuno_add_test name)
    if(NOT ZUNO_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/tests/zuno_test_faults.cpp)
    target_link_libraries(${name} PRIVATE zuno_static GTest::gtest GTest::gtest_main)
    zuno_use_test_sanitizer_options(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT ${ZUNO_TEST_TIMEOUT})
endfunction()

# zuno_add_sweep(OPTION DOC NAME PROGRAM FILTER TIMEOUT ENV...): a long run
# of a test program's cases (CTest label sweep, the environment ENV),
# registered only when OPTION is on.
function(zuno_add_sweep option doc name program filter timeout)
    option(${option} "${doc}" OFF)
    if(${option})
        add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
        set_tests_properties(${name} PROPERTIES LABELS sweep ENVIRONMENT "${ARGN}" TIMEOUT ${timeout})
    endif()
endfunction()

# zuno_module_link(NAME LIBRARIES...): outside libraries a module's objects
# need (zuno::llvm, ...); they are linked into libzuno.so and passed on to
# whatever links the test archive.
function(zuno_module_link name)
    target_link_libraries(${name} PUBLIC ${ARGN})
    set(ZUNO_MODULE_LIBRARIES ${ZUNO_MODULE_LIBRARIES} ${ARGN} CACHE INTERNAL "")
endfunction()

# zuno_add_tool_made_module(NAME SOURCES...): a module whose sources a
# build-time tool makes; no tool archive holds its objects.
function(zuno_add_tool_made_module name)
    zuno_add_module(${name} ${ARGN})
    set(ZUNO_TOOL_MADE_MODULES ${ZUNO_TOOL_MADE_MODULES} ${name} CACHE INTERNAL "")
endfunction()
set(ZUNO_TOOL_MADE_MODULES "" CACHE INTERNAL "")

# zuno_tool_static: the archive build-time tools that run driver code link,
# so a tool takes only the objects it needs. It holds every module's objects
# but the tool-made modules'. The module list is complete only at the end of
# the configuration, so the archive is filled then.
add_library(zuno_tool_static STATIC EXCLUDE_FROM_ALL)
target_include_directories(zuno_tool_static PUBLIC ${CMAKE_SOURCE_DIR})
target_link_options(zuno_tool_static INTERFACE -Wl,--as-needed)
function(zunop_fill_tool_archive)
    set(objects "")
    foreach(m IN LISTS ZUNO_MODULES)
        if(NOT m IN_LIST ZUNO_TOOL_MADE_MODULES)
            list(APPEND objects $<TARGET_OBJECTS:${m}>)
        endif()
    endforeach()
    target_sources(zuno_tool_static PRIVATE ${objects})
    target_link_libraries(zuno_tool_static PUBLIC PkgConfig::LIBDRM Threads::Threads ${CMAKE_DL_LIBS}
                          ${ZUNO_MODULE_LIBRARIES})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zunop_fill_tool_archive)
