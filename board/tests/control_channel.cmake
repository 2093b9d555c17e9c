# The control channel and camera memory access against a scripted camera behind the driver stand-in.
cxp_add_gtest(board_control_channel_tests
    SOURCES fake_pcie.cpp control_channel_packet_test.cpp camera_memory_access_test.cpp
    LIBS cxp_board_core
    LABELS board)

# The acknowledge parsers' fuzz target (its seed corpus replays as a test in the ordinary build).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../fuzz ${CMAKE_BINARY_DIR}/board/fuzz)

# Against simulated cameras: in-process boards (fault knobs at run time) and a driver host process.
cxp_add_gtest(board_control_channel_sim_tests
    SOURCES control_channel_sim_test.cpp
    LIBS cxp_board cxp_kdf_host cxp_host_testing cxp_sim_devices
    LABELS board)
add_dependencies(board_control_channel_sim_tests corvane_cxp_host)

# Bench programs (never part of the test run).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../bench ${CMAKE_BINARY_DIR}/board/bench)
