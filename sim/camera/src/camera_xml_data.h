// The camera's own GenICam XML, zipped at build time and compiled into the library.
#pragma once

#include <cstddef>

namespace cxp_sim::camera_xml {

extern const char file_name[];          // name of the zip file the camera's URL gives
extern const std::size_t zip_size;
extern const unsigned char zip_bytes[];

} // namespace cxp_sim::camera_xml
