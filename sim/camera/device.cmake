# The camera's device model: bootstrap and feature registers, URL, GenICam XML, acquisition.
# The camera's XML is zipped at build time and its bytes compiled into the library.
set(CXP_SIM_CAMERA_XML_NAME CorvaneSim_CXPSim)
set(cxp_camera_xml "${CMAKE_CURRENT_SOURCE_DIR}/xml/${CXP_SIM_CAMERA_XML_NAME}.xml")
set(cxp_camera_zip "${CMAKE_CURRENT_BINARY_DIR}/camera_xml/${CXP_SIM_CAMERA_XML_NAME}.zip")
set(cxp_camera_xml_cpp "${CMAKE_CURRENT_BINARY_DIR}/camera_xml/camera_xml_data.cpp")
add_custom_command(OUTPUT "${cxp_camera_zip}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/camera_xml"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${cxp_camera_zip}"
    COMMAND zip -q -j -X "${cxp_camera_zip}" "${cxp_camera_xml}"
    DEPENDS "${cxp_camera_xml}"
    COMMENT "Zipping ${CXP_SIM_CAMERA_XML_NAME}.zip"
    VERBATIM)
add_custom_command(OUTPUT "${cxp_camera_xml_cpp}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${cxp_camera_zip} -DOUTPUT=${cxp_camera_xml_cpp}
        -DNAME=${CXP_SIM_CAMERA_XML_NAME}.zip -P "${CMAKE_CURRENT_SOURCE_DIR}/xml/embed.cmake"
    DEPENDS "${cxp_camera_zip}" "${CMAKE_CURRENT_SOURCE_DIR}/xml/embed.cmake"
    COMMENT "Embedding ${CXP_SIM_CAMERA_XML_NAME}.zip"
    VERBATIM)

list(APPEND CXP_SIM_CAMERA_DEVICE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/camera_device.cpp
    ${cxp_camera_xml_cpp})

list(APPEND CXP_SIM_CAMERA_DEVICE_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_device_test.cpp)
list(APPEND CXP_SIM_CAMERA_TEST_LIBS cxp_genapi)
# Aravis checks the camera's XML and its zip as an outside oracle (tests only).
if(TARGET cxp_genapi_aravis_oracle)
    add_library(cxp_sim_camera_aravis_oracle INTERFACE)
    target_include_directories(cxp_sim_camera_aravis_oracle INTERFACE ${CXP_ARAVIS_INCLUDE_DIR})
    target_link_libraries(cxp_sim_camera_aravis_oracle INTERFACE cxp_genapi_aravis_oracle)
    list(APPEND CXP_SIM_CAMERA_DEVICE_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/camera_device_aravis_test.cpp)
    list(APPEND CXP_SIM_CAMERA_TEST_LIBS cxp_sim_camera_aravis_oracle)
endif()
