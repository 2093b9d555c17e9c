# The camera's device model: bootstrap and feature registers, URL, GenICam XML, acquisition.
list(APPEND CXP_SIM_CAMERA_DEVICE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/camera_device.cpp)
