# Installs the suite into a folder of its own and checks it as a user finds it: what should be there is, nothing
# of the tests is, every program and library finds its libraries, and a C program built against the installed
# headers and libraries, with the installed driver host serving the given board profiles, opens the installed
# producer through GENICAM_GENTL64_PATH and takes a frame through the installed capture SDK.
#   cmake -DBUILD=<build> -DPREFIX=<folder> -DCC=<C compiler> -DPROBE=<probe.c> -DPROFILES=<folder of profiles>
#         -DGUI=ON|OFF [-DCFLAGS=<further compiler options>] -P install_check.cmake
# The folder is emptied first and removed when every check passed (left for a look when one failed).
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD PREFIX CC PROBE PROFILES)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is needed")
    endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}" "${PREFIX}.probe")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
    message(FATAL_ERROR "the install failed:\n${output}")
endif()

# Every entry at the top of the folder, and no other.
set(programs corvane_cxp_host)
set(top corvane_cxp.cti libzcap_sdk.so libjx_mp4.so xml userset sysroot include)
if(GUI)
    list(APPEND programs vantio_viewer fw_manager cxp_probe)
    list(APPEND top res cxp_probe_card_registers.json cxp_probe_camera_registers.json)
endif()
list(APPEND top ${programs})
set(elf_names ${programs} corvane_cxp.cti libzcap_sdk.so libjx_mp4.so)
set(required
    include/zcap/zcap_sdk.h include/corvane_cxp/jx_extensions.h include/cxp_gentl/gentl.h include/jx_mp4/mp4.h
    xml/cxp/Cxplink_TLSystem_1_0_1.zip xml/cxp/Cxplink_TLInterface_1_0_1.zip xml/cxp/Cxplink_TLDevice_1_1_0.zip
    xml/cxp/Cxplink_TLDataStream_1_0_1.zip sysroot/VirarUrororuZozi)
if(GUI)
    list(APPEND required res/main_widget_icon.png)
endif()

set(faults)
file(GLOB entries RELATIVE "${PREFIX}" "${PREFIX}/*")
set(extra ${entries})
list(REMOVE_ITEM extra ${top})
foreach(entry IN LISTS extra)
    list(APPEND faults "unexpected entry ${entry}")
endforeach()
foreach(entry IN LISTS top required)
    if(NOT EXISTS "${PREFIX}/${entry}")
        list(APPEND faults "missing ${entry}")
    endif()
endforeach()

# Programs and libraries: only the suite's, each with its libraries found.
find_program(LDD ldd REQUIRED)
file(GLOB_RECURSE files "${PREFIX}/*")
foreach(file IN LISTS files)
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    get_filename_component(name "${file}" NAME)
    file(RELATIVE_PATH relative "${PREFIX}" "${file}")
    if(NOT relative IN_LIST elf_names)
        list(APPEND faults "a program or library that is not the suite's: ${relative}")
        continue()
    endif()
    execute_process(COMMAND "${LDD}" "${file}" OUTPUT_VARIABLE linked ERROR_VARIABLE linked)
    if(linked MATCHES "not found")
        list(APPEND faults "${relative} lacks a library:\n${linked}")
    endif()
endforeach()

if(faults)
    string(REPLACE ";" "\n  " text "${faults}")
    message(FATAL_ERROR "the installed suite in ${PREFIX}:\n  ${text}")
endif()

# A user's C program against the installed headers and libraries alone.
set(probe "${PREFIX}.probe/installed_suite_probe")
file(MAKE_DIRECTORY "${PREFIX}.probe/devices")
execute_process(COMMAND "${CC}" ${CFLAGS} -std=c11 -Wall -Wextra -Werror "-I${PREFIX}/include" "${PROBE}"
        "-L${PREFIX}" -lzcap_sdk -ljx_mp4 -ldl "-Wl,-rpath,${PREFIX}" -o "${probe}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
    message(FATAL_ERROR "a C program does not build against the installed suite:\n${output}")
endif()
file(GLOB profiles "${PROFILES}/*.json")
list(SORT profiles)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "GENICAM_GENTL64_PATH=${PREFIX}" "GENICAM_GENTL64_PATH_BRENLY=${PREFIX}/"
        "CORVANE_CXP_DEVDIR=${PREFIX}.probe/devices" "${probe}" "${PREFIX}/corvane_cxp_host" ${profiles}
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
    set(log)
    if(EXISTS "${PREFIX}.probe/devices/host.log")
        file(READ "${PREFIX}.probe/devices/host.log" log)
    endif()
    message(FATAL_ERROR "a C program on the installed suite failed (${failed}):\n${output}\nhost log:\n${log}")
endif()
message(STATUS "${output}")
file(REMOVE_RECURSE "${PREFIX}" "${PREFIX}.probe")
