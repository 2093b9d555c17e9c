# Test, benchmark and fuzz helpers shared by every folder.
include(GoogleTest)

find_program(XVFB Xvfb)
find_program(XAUTH xauth)

# cxp_add_gtest(NAME SOURCES ... [LIBS ...] LABELS subsystem [slow] [GUI])
# One GoogleTest program; each of its tests becomes a CTest test carrying the labels.
# GUI tests also carry the label "gui" and run on a display of their own (cmake/run_on_xvfb.sh).
function(cxp_add_gtest name)
    cmake_parse_arguments(A "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads cxp_testing ${A_LIBS})
    target_compile_definitions(${name} PRIVATE
        CXP_TESTDATA_DIR="${CXP_TESTDATA_DIR}"
        CXP_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        CXP_BIN_DIR="${CXP_BIN_DIR}")
    set(labels ${A_LABELS})
    if(A_GUI)
        list(APPEND labels gui)
        if(XVFB AND XAUTH)
            set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/run_on_xvfb.sh")
        endif()
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    # The discovery passes its properties on as a flat list, which would split a list of labels (and shift
    # the properties after it); it gets the first label, and a script run after it gives every discovered
    # test the whole list.
    list(GET labels 0 first_label)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${first_label}" TIMEOUT ${A_TIMEOUT} FIXTURES_REQUIRED cxp_bin_unchanged)
    list(LENGTH labels label_count)
    if(label_count GREATER 1)
        set(relabel "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(WRITE "${relabel}"
            "foreach(test IN LISTS ${name}_TESTS)\n"
            "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${relabel}")
    endif()
endfunction()

# cxp_add_benchmark(NAME SOURCES ... [LIBS ...])
# A benchmark program in build/bin; never part of the test run.
function(cxp_add_benchmark name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads cxp_testing ${A_LIBS})
    target_compile_definitions(${name} PRIVATE
        CXP_TESTDATA_DIR="${CXP_TESTDATA_DIR}"
        CXP_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        CXP_BIN_DIR="${CXP_BIN_DIR}")
endfunction()

# cxp_add_fuzzer(NAME SOURCES ... [LIBS ...] [CORPUS dir] LABELS subsystem)
# The sources define LLVMFuzzerTestOneInput. With CXP_FUZZ (clang) the target is a libFuzzer program,
# and `cmake --build DIR --target cxp_fuzzers` builds them all; otherwise it links a small driver that replays the seed corpus, and that replay is a test.
function(cxp_add_fuzzer name)
    cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
    if(CXP_FUZZ)
        # The libraries are instrumented by the top-level CXP_FUZZ options; the harness adds libFuzzer's main.
        add_executable(${name} ${A_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        if(NOT TARGET cxp_fuzzers)
            add_custom_target(cxp_fuzzers)
        endif()
        add_dependencies(cxp_fuzzers ${name})
    else()
        add_executable(${name} ${A_SOURCES} "${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp")
    endif()
    target_link_libraries(${name} PRIVATE cxp_testing ${A_LIBS})
    if(A_CORPUS AND NOT CXP_FUZZ)
        add_test(NAME ${name}.corpus COMMAND ${name} "${A_CORPUS}")
        set_tests_properties(${name}.corpus PROPERTIES LABELS "${A_LABELS};fuzz" TIMEOUT 300
            FIXTURES_REQUIRED cxp_bin_unchanged)
    endif()
endfunction()

# cxp_add_bin_leftover_check()
# Two tests around every test of cxp_add_gtest and cxp_add_fuzzer (a CTest fixture, so that they run with any
# selection of tests): the listing of build/bin before the tests, and a check after them that the tests left
# nothing there (cmake/bin_leftovers.cmake).
function(cxp_add_bin_leftover_check)
    set(listing "${CMAKE_BINARY_DIR}/Testing/bin_listing.txt")
    set(script "${CMAKE_SOURCE_DIR}/cmake/bin_leftovers.cmake")
    add_test(NAME build_bin_listing
        COMMAND ${CMAKE_COMMAND} -DMODE=listing "-DBIN=${CXP_BIN_DIR}" "-DLISTING=${listing}" -P "${script}")
    add_test(NAME build_bin_has_no_test_leftovers
        COMMAND ${CMAKE_COMMAND} -DMODE=check "-DBIN=${CXP_BIN_DIR}" "-DLISTING=${listing}" -P "${script}")
    set_tests_properties(build_bin_listing PROPERTIES FIXTURES_SETUP cxp_bin_unchanged LABELS platform)
    set_tests_properties(build_bin_has_no_test_leftovers PROPERTIES FIXTURES_CLEANUP cxp_bin_unchanged LABELS platform)
endfunction()
