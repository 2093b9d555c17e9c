# The control channel and camera memory access against a scripted camera behind the driver stand-in.
cxp_add_gtest(board_control_channel_tests
    SOURCES fake_pcie.cpp control_channel_packet_test.cpp camera_memory_access_test.cpp
    LIBS cxp_board_core
    LABELS board)

# The acknowledge parsers' fuzz target (its seed corpus replays as a test in the ordinary build).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../fuzz ${CMAKE_BINARY_DIR}/board/fuzz)
