# The installed suite: one folder holding what a user runs and links, and nothing of the tests.
#
#   <prefix>/                    programs, the producer corvane_cxp.cti, libzcap_sdk.so, libjx_mp4.so
#   <prefix>/xml/cxp/            the producer's module description archives
#   <prefix>/userset/            the modules' user sets (ships empty)
#   <prefix>/res/                the viewer's icons
#   <prefix>/sysroot/            the simulated boards' firmware folder, made at install when it is missing
#   <prefix>/include/            headers of the capture SDK, the producer's extensions, GenTL and the MP4 muxer
#
# The folder is flat because the programs find their files beside themselves and the producer finds its
# archives and user sets beside itself; GENICAM_GENTL64_PATH names the folder. The default prefix is
# build/suite; `cmake --install build --prefix DIR` puts it elsewhere.
#
# cxp_suite builds exactly what is installed (./run.sh builds it alone, not the tests and benchmarks). The test
# installed_suite_layout installs into a folder of its own and checks the result (cmake/install_check.cmake).

function(cxp_add_suite_install)
    set(programs corvane_cxp_host)
    foreach(program vantio_viewer fw_manager cxp_probe)
        if(TARGET ${program})   # the GUI programs exist only with CXP_BUILD_GUI
            list(APPEND programs ${program})
        endif()
    endforeach()
    set(libraries corvane_cxp zcap_sdk jx_mp4)

    add_custom_target(cxp_suite)
    # The firmware folder is made by the simulator's generator at install time.
    add_dependencies(cxp_suite ${programs} ${libraries} cxp_sim_fwgen)

    set_target_properties(${programs} ${libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${programs} RUNTIME DESTINATION .)
    install(TARGETS ${libraries} LIBRARY DESTINATION .)

    install(DIRECTORY "${CXP_BIN_DIR}/xml/cxp/" DESTINATION xml/cxp FILES_MATCHING PATTERN "*.zip")
    install(DIRECTORY DESTINATION userset)
    if(TARGET vantio_viewer)
        install(DIRECTORY "${CMAKE_SOURCE_DIR}/viewer/res/" DESTINATION res
            FILES_MATCHING PATTERN "*.png" PATTERN "*.bmp")
    endif()
    if(TARGET cxp_probe)
        install(FILES "${CMAKE_SOURCE_DIR}/tools/cxp_probe/registers/cxp_probe_card_registers.json"
                      "${CMAKE_SOURCE_DIR}/tools/cxp_probe/registers/cxp_probe_camera_registers.json"
                DESTINATION .)
    endif()

    install(FILES "${CMAKE_SOURCE_DIR}/capture_sdk/include/zcap/zcap_sdk.h" DESTINATION include/zcap)
    install(FILES "${CMAKE_SOURCE_DIR}/jx_gentl_producer/include/corvane_cxp/jx_extensions.h"
            DESTINATION include/corvane_cxp)
    install(FILES "${CMAKE_SOURCE_DIR}/platform/gentl/include/cxp_gentl/gentl.h" DESTINATION include/cxp_gentl)
    install(FILES "${CMAKE_SOURCE_DIR}/dv_mp4/src/mp4.h" DESTINATION include/jx_mp4)

    # A firmware folder already there is the user's (it may hold images of their own) and is kept; delete it
    # to have it made again.
    install(CODE "
        set(sysroot \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sysroot\")
        if(EXISTS \"\${sysroot}/VirarUrororuZozi\")
            message(STATUS \"Keeping the firmware folder: \${sysroot}\")
        else()
            message(STATUS \"Making the firmware folder: \${sysroot}\")
            execute_process(COMMAND \"$<TARGET_FILE:cxp_sim_fwgen>\" tree \"\${sysroot}\"
                OUTPUT_QUIET RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR \"cxp_sim_fwgen could not make \${sysroot}\")
            endif()
        endif()")

    set(gui OFF)
    if(TARGET vantio_viewer)
        set(gui ON)
    endif()
    # A sanitized suite needs its runtime in the user's program too.
    set(probe_flags)
    if(CXP_SANITIZE OR CXP_FUZZ)
        set(probe_flags -fsanitize=address,undefined)
    endif()
    add_test(NAME installed_suite_layout
        COMMAND ${CMAKE_COMMAND} "-DBUILD=${CMAKE_BINARY_DIR}" "-DPREFIX=${CMAKE_BINARY_DIR}/Testing/installed_suite"
            "-DCFLAGS=${probe_flags}"
            "-DCC=${CMAKE_C_COMPILER}" "-DPROBE=${CMAKE_SOURCE_DIR}/cmake/tests/installed_suite_probe.c"
            "-DPROFILES=${CMAKE_SOURCE_DIR}/sim/profiles/default" "-DGUI=${gui}"
            -P "${CMAKE_SOURCE_DIR}/cmake/install_check.cmake")
    set_tests_properties(installed_suite_layout PROPERTIES LABELS install TIMEOUT 300)
endfunction()
