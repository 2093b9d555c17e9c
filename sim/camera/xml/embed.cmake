# Writes a C++ source holding the bytes of a file: cmake -DINPUT=file -DOUTPUT=source -DNAME=served-name -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${NAME} at build time; do not edit.
#include \"camera_xml_data.h\"

namespace cxp_sim::camera_xml {

const char file_name[] = \"${NAME}\";
const std::size_t zip_size = ${size};
const unsigned char zip_bytes[] = {
    ${body}
};

} // namespace cxp_sim::camera_xml
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
