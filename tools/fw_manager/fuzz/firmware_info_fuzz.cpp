// Outside input of the firmware manager: a description file's text and a boot-information block read from flash.
#include "fw_flash/boot_info.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : firmware_info_lines(text.c_str()))
        if (line.empty() || line.back() != '\n')
            __builtin_trap();

    boot_info_block block;
    std::memset(&block, 0, sizeof block);
    std::memcpy(&block, data, size < sizeof block ? size : sizeof block);
    const std::string variant = boot_info_variant_name(block);
    if (variant.empty() || variant.size() > BOOT_INFO_TEXT_MAX || variant.find_first_of("/\\.") != std::string::npos)
        __builtin_trap();
    return 0;
}
