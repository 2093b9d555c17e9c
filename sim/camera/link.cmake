# The link layer: control packets, acknowledges, discovery and connection registers, fibre PHYs, faults.
list(APPEND CXP_SIM_CAMERA_LINK_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/camera_link.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/camera_profile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/cxp_wire.cpp)

list(APPEND CXP_SIM_CAMERA_LINK_TESTS
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_control_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_faults_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_fibre_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_gate_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_pace_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_traffic_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_profile_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_link_test_packets_test.cpp)
list(APPEND CXP_SIM_CAMERA_TEST_LIBS cxp_sim_devices ZLIB::ZLIB)

cxp_add_fuzzer(cxp_sim_camera_profile_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/camera_profile_fuzz.cpp
    LIBS cxp_sim_camera CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/cameras LABELS sim)
cxp_add_fuzzer(cxp_sim_camera_wire_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/camera_wire_fuzz.cpp
    LIBS cxp_sim_camera CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/wire LABELS sim)
target_include_directories(cxp_sim_camera_wire_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
cxp_add_fuzzer(cxp_sim_camera_registers_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/camera_registers_fuzz.cpp
    LIBS cxp_sim_camera CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/registers LABELS sim)
