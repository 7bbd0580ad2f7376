# Read by CTest after the discovered tests. The longest of them start first
# (CTest runs tests in descending cost, and a fresh tree has no timings of its
# own), so that none is left to run alone at the end of a parallel run: the
# math sweeps and the shards of the piglit corpus, which compile every kernel
# to GPU code. The two sweeps run the interpreter over every half input or
# hundreds of thousands of float ones: on the 32-bit build of a loaded
# machine they pass the plain limit, so they get the sanitized one.
set_tests_properties(sweep_fixture.float_functions_meet_their_bounds
                     sweep_fixture.half_functions_are_float_results_rounded_once
                     PROPERTIES COST 90 TIMEOUT 360)
foreach(shard RANGE 15)
    set_tests_properties(shards/compiler_piglit_corpus.every_kernel_goes_through_code_generation/${shard}
                         shards/compiler_piglit_corpus.every_compiled_kernel_waits_for_its_messages/${shard}
                         PROPERTIES COST 30)
endforeach()
