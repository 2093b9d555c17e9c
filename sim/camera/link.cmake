# The link layer: control packets, acknowledges, discovery and connection registers, fibre PHYs, faults.
list(APPEND CXP_SIM_CAMERA_LINK_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/camera_link.cpp)
