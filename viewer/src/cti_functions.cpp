/*
 * Binds the producer's exported functions to their table slots. One macro list expands into both
 * the binding rows here and the table's members in the header, so names, slots and order cannot
 * drift apart. The outcome of a load comes back as an event and is turned into log lines.
 */
#include "cti_functions.h"

#include <array>

#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_cap");

#define VTVW_CTI_ROW(name, type, required) cti_bind(#name, &cti_function_table.m_##name, required),
const std::array s_rows{VTVW_CTI_FUNCTIONS(VTVW_CTI_ROW)};
#undef VTVW_CTI_ROW

static_assert(std::tuple_size_v<decltype(s_rows)> == kCtiFunctionCount);
// Proves that the table holds one pointer-sized slot per row and nothing else, so a change to the
// list must change kCtiFunctionCount too.
static_assert(sizeof(cti_function_table_t) == kCtiFunctionCount * sizeof(void*));

}  // namespace

cti_function_table_t cti_function_table{};

std::span<const cti_binding_t> cti_function_rows() { return s_rows; }

void cti_report_load(cti_load_event event, const char* path, const char* text) {
    switch (event) {
        case cti_load_event::open_failed:
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CStdLoadCti::load_sdk", "open dll %s fail", path);
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CStdLoadCti::load_sdk", "loader: %s", text);
            break;
        case cti_load_event::missing_required:
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CStdLoadCti::load_sdk", "load sdk fail");
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CStdLoadCti::load_sdk", "missing exports: %s", text);
            break;
        case cti_load_event::loaded:
            VTVW_LOG(s_log, VTVW_LOG_INF, "CStdLoadCti::load_sdk", "load sdk success");
            break;
    }
}
