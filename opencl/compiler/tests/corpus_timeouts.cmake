# Read by CTest after the discovered tests: the tests that compile every
# piglit kernel to GPU code (the generated math programs alone hold
# thousands, each inlining the library's math bodies) outlast the default
# per-test limit, most of all in the sanitizer build.
set_tests_properties(compiler_piglit.every_compiled_kernel_waits_for_its_messages
                     compiler_piglit.every_kernel_goes_through_code_generation
                     PROPERTIES TIMEOUT 900)
