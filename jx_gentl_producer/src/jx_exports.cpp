// The producer's jx_* extension functions. The log functions work here; the feature, node-list,
// feature-set and alias functions answer GC_ERR_NOT_IMPLEMENTED until their bodies are built.
#include "gentl_base.h"

#include <corvane_cxp/jx_extensions.h>

#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>

using namespace cxp::producer;

#define JX_API extern "C" __attribute__((visibility("default"))) int32_t

JX_API jx_init_log(const char* path, int32_t level) {
    log_start(path, level);
    return 0;
}

JX_API jx_uninit_log() {
    log_stop();
    return 0;
}

JX_API jx_set_language(int32_t language) {
    log_set_language(language);
    return 0;
}

JX_API jx_genapi_call_command(void*, const char*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_set_string(void*, const char*, const char*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_get_string(void*, const char*, char*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_set_integer(void*, const char*, int64_t) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_get_integer(void*, const char*, int64_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_set_float(void*, const char*, double) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_get_float(void*, const char*, double*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_set_register(void*, const char*, const void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_get_register(void*, const char*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_load_ini(void*, const wchar_t*, jx_feature_entry**, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_genapi_save_ini(void*, const wchar_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_xml_info(void*, jx_xml_info*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_features(void*, jx_feature_record**, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_nodes(void*, const char*, jx_node_record**, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_access(void*, const char*, int32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_integer_info(void*, const char*, int64_t*, int64_t*, int64_t*, int64_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_float_info(void*, const char*, double*, double*, double*, double*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_enum_info(void*, const char*, jx_text*, jx_text_list*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_node_register(void*, const char*, jx_node_callback, void**) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_xml(void*, uint32_t, char*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_node_info(void*, const char*, jx_node_info*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_enum_array(void*, const char*, jx_enum_text*, jx_enum_entry**, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_get_node_state(void*, const char*, uint8_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_register_event_cb(void*, uint32_t, jx_event_callback, void*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_sim_register_handle(void*, uint64_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_sim_unregister_handle(uint64_t) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_sim_get_xml(uint64_t, uint32_t, char*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
JX_API jx_sim_find(uint64_t, const char*, uint64_t*) { return GC_ERR_NOT_IMPLEMENTED; }
