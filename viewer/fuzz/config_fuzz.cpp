// Any bytes as "consumer.config": the record that comes out is always usable (texts terminated,
// every index in its range), whatever the file held and however long it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    app_config_t record = vtvw_config::default_record();
    vtvw_config::decode_record(data, size, record);
    const bool usable = record.shot.save_path[511] == u'\0' && record.shot.prefix[255] == u'\0' &&
                        record.language >= 0 && record.language <= 1 && record.shot.picture_type >= 0 &&
                        record.shot.picture_type <= SHOT_TIFF && record.shot.name_type >= 0 &&
                        record.shot.name_type <= 1 && record.shot.cont_mode >= 0 && record.shot.cont_mode <= 1 &&
                        record.shot.every_time_unit >= 0 && record.shot.every_time_unit <= 3 &&
                        record.shot.total_time_unit >= 0 && record.shot.total_time_unit <= 3 &&
                        record.render_fps_index >= 0 && record.render_fps_index <= 5 && record.polling >= 0 &&
                        record.polling <= 1;
    if (!usable) {
        std::abort();
    }
    // The texts convert without running past their arrays.
    (void)vtvw_config::utf16_to_utf8(record.shot.save_path, 512);
    (void)vtvw_config::utf16_to_utf8(record.shot.prefix, 256);
    return 0;
}
