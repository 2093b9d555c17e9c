# The link bring-up without a camera: settings, construction, the links-ready and PHY tests.
cxp_add_gtest(connection_unit_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connection_unit_test.cpp
    LIBS cxp_board
    LABELS board)

# The link bring-up against simulated cameras: in-process boards, and the driver host program.
cxp_add_gtest(connection_sim_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/discovery_coax_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fibre_links_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/connection_card_test.cpp
    LIBS cxp_board cxp_kdf_host cxp_host_testing cxp_sim_devices
    LABELS board)
add_dependencies(connection_sim_tests corvane_cxp_host)

# Camera answers the simulated cameras never give, from a scripted camera behind the driver stand-in.
cxp_add_gtest(connection_fake_camera_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fake_pcie.cpp ${CMAKE_CURRENT_SOURCE_DIR}/connection_fake_camera_test.cpp
    LIBS cxp_board_core
    LABELS board)
