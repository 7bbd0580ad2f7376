# Read by CTest after the discovered tests: the tests that compile every
# piglit kernel to GPU code (the generated math programs alone hold
# thousands, each inlining the library's math bodies) outlast the default
# per-test limit, most of all in the sanitizer build.
set_tests_properties(compiler_piglit.every_compiled_kernel_waits_for_its_messages
                     compiler_piglit.every_kernel_goes_through_code_generation
                     PROPERTIES TIMEOUT 900)
# The longest of these tests start first (CTest runs tests in descending
# cost, and a fresh tree has no timings of its own), so that none of them is
# left to run alone at the end of a parallel run.
set_tests_properties(sweep_fixture.float_functions_meet_their_bounds
                     sweep_fixture.half_functions_are_float_results_rounded_once
                     PROPERTIES COST 90)
foreach(shard RANGE 15)
    set_tests_properties(shards/compiler_piglit_corpus.every_kernel_goes_through_code_generation/${shard}
                         PROPERTIES COST 30)
endforeach()
