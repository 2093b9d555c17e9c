# The link bring-up without a camera: settings, construction, the links-ready and PHY tests.
cxp_add_gtest(connection_unit_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connection_unit_test.cpp
    LIBS cxp_board
    LABELS board)
