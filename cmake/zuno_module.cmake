# zuno_add_module(NAME SOURCES...): one module of the driver as an object
# library; its objects go into both libzuno.so and the test archive.
function(zuno_add_module name)
    add_library(${name} OBJECT ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set(ZUNO_MODULES ${ZUNO_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# zuno_add_test(NAME SOURCES...): one GoogleTest program of a module, linked
# against the test archive; every test case runs in its own process, since
# several touch process-wide state (settings, singletons).
function(zuno_add_test name)
    if(NOT ZUNO_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE zuno_static GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT 120)
endfunction()

# zuno_module_link(NAME LIBRARIES...): outside libraries a module's objects
# need (zuno::llvm, ...); they are linked into libzuno.so and passed on to
# whatever links the test archive.
function(zuno_module_link name)
    target_link_libraries(${name} PUBLIC ${ARGN})
    set(ZUNO_MODULE_LIBRARIES ${ZUNO_MODULE_LIBRARIES} ${ARGN} CACHE INTERNAL "")
endfunction()
