// The card manager: start-up scan, identity records, interface records, link configuration names.
#include <cxp_board/board_log.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/pcie_client.h>

#include <cstring>

// Shared by the whole program side of the board: enum_cards fills it, while card_product_id,
// build_interface_records and connect_card read it without a lock. The scan therefore has to
// finish before the others run.
card_table_t card_table;

// A field that uses its full size has no terminating NUL, so the length is capped at the field
// size and reading never runs past it.
std::string bounded_text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string card_product_id(uint32_t card_index)
{
    // An index past the table gives an empty string, so log code can call this without checking
    // first.
    if (card_index >= kMaxCards)
        return {};
    const auto& info = card_table.cards[card_index].board_info;
    return bounded_text(info.product_id, sizeof info.product_id);
}

// Accepts a record read from flash only if its magic, bounds and checksum all agree. The checks
// run in this order because the sum at the end trusts the length tested before it.
bool check_card_record(const card_id_record& record)
{
    if (record.magic != kCardIdMagic)
        return false;
    // Widened to 64 bits before adding, since an offset near the 32-bit limit would otherwise wrap
    // round and pass as a small number.
    if (uint64_t{record.offset} + record.length + 1 > kFlashInfoWindow)
        return false;
    // The lower limit keeps length / 4 - 2 below from wrapping to a huge unsigned value; the upper
    // one keeps the loop inside the words array.
    if (record.length < 8 || record.length > sizeof(card_id_record))
        return false;
    uint32_t words[sizeof(card_id_record) / 4];
    std::memcpy(words, &record, sizeof words);
    uint64_t sum = 0;
    // Sums all whole words within the length except the last two: a length of 64 is 16 words, of
    // which 14 are added. A length of 8 adds none, so its checksum must be 0.
    for (uint32_t i = 0; i < record.length / 4 - 2; ++i)
        sum += words[i];
    return sum == record.checksum;
}

namespace {

// Cuts the product id at its first blank (the field stays NUL-terminated within its size or full).
void cut_product_id(cxp_driver::PCIE_BOARD_INFO& info)
{
    for (char& c : info.product_id) {
        if (c == '\0')
            break;
        if (c == ' ') {
            c = '\0';
            break;
        }
    }
}

void read_card(card_handle* card, card_entry& entry)
{
    // Nothing of an earlier scan survives: a failed read leaves zeros, never another board's data.
    std::memset(&entry, 0, sizeof entry);
    ioctl_get_board_info(card, &entry.board_info);
    cut_product_id(entry.board_info);
    ioctl_get_fpga_status(card, &entry.fpga_status);
    // Read into a local first, so an entry's id_record stays all zero unless the check passes.
    // build_interface_records tests the magic for zero to tell the two cases apart.
    card_id_record record;
    std::memset(&record, 0, sizeof record);
    if (ioctl_flash_read(card, 0, sizeof record, &record) && check_card_record(record))
        entry.id_record = record;
}

} // namespace

// Scans the boards, records them and refuses the whole set if one board has unusable firmware.
// Returns true only when at least one board was found and all recorded boards passed.
bool enum_cards()
{
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "DMA Version: %08X\n", dma_version());

    uint32_t found = 0;
    for (uint32_t board = 0; board < kMaxBoardScan; ++board) {
        card_handle card;
        // The first index that does not open ends the scan, so boards are expected at consecutive
        // indexes from 0.
        if (!pcie_open(&card, board))
            break;
        // Boards beyond the table are still opened and counted but not recorded; the count is cut
        // to kMaxCards afterwards.
        if (board < kMaxCards)
            read_card(&card, card_table.cards[board]);
        pcie_close(&card);
        ++found;
    }
    const uint32_t count = found < kMaxCards ? found : kMaxCards;
    if (count == 0) {
        board_log(BOARD_LOG_ERROR, BOARD_LANG_CN, "无法创建PCIe设备!\n");
        board_log(BOARD_LOG_ERROR, BOARD_LANG_EN, "Can't create PCIe Device!\n");
        return false;
    }
    // All boot versions are logged before the checks begin, so the log lists every recorded board
    // even when one of them makes the scan fail.
    for (uint32_t i = 0; i < count; ++i) {
        const std::string id = card_product_id(i);
        const int boot = static_cast<int>(card_table.cards[i].fpga_status.boot_version);
        board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "板卡 %d (%s): 启动版本 V%d\n", static_cast<int>(i), id.c_str(), boot);
        board_log(BOARD_LOG_INFO, BOARD_LANG_EN, "Card %d (%s): Boot Version V%d\n", static_cast<int>(i), id.c_str(),
                  boot);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const auto& status = card_table.cards[i].fpga_status;
        // One board outside V1 and V2 fails the scan for all of them, including boards already
        // checked.
        if (status.boot_version != 1 && status.boot_version != 2) {
            board_log(BOARD_LOG_ERROR, BOARD_LANG_CN, "启动固件V0版本过旧, 请升级到V1或V2 (采集库版本 1.1.4.11)\n");
            board_log(BOARD_LOG_ERROR, BOARD_LANG_EN, "Boot fireware V0 is too old, please update to V1 or V2\n");
            return false;
        }
        if (status.stage2_id == 0) {
            board_log(BOARD_LOG_ERROR, BOARD_LANG_CN, "Stage2固件加载错误, 请使用工具解决该问题\n");
            board_log(BOARD_LOG_ERROR, BOARD_LANG_EN,
                      "Stage2 fireware load error, please use tool to solve the problem\n");
            return false;
        }
    }
    board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "### 已连接板卡数量 %d \n", static_cast<int>(count));
    board_log(BOARD_LOG_INFO, BOARD_LANG_EN, "### Link cards num %d \n", static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i)
        board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "### %d: %s\n", static_cast<int>(i), card_product_id(i).c_str());
    // Set last, after every check has passed, because build_interface_records takes this count as
    // the number of usable entries.
    card_table.count = count;
    return true;
}

// Serves as the model name for boards without a valid identity record; an unknown type gives an
// empty string, never null.
const char* board_type_model(uint32_t board_type)
{
    switch (board_type) {
    case 384: return "Quad CXP-6";
    case 385: return "Quad CXP-12";
    case 386: return "Quad CXP-6 Enhanced";
    case 387: return "Quad CXP-12 Enhanced";
    case 388: return "CXP-QSFP+";
    case 389: return "CXP-QSFP28";
    case 390: return "Quad CXP-6 Base";
    case 400: return "Dual CL";
    default: return "";
    }
}

// Turns the scanned entries into interface records, one per card and in the same order, and
// returns how many were filled. Records past that count are left untouched.
uint32_t build_interface_records(CTLSystem* system, std::array<interface_record, kMaxInterfaceRecords>& records)
{
    (void)system;   // the system module sets the owner when it opens an interface
    const uint32_t count = card_table.count < kMaxCards ? card_table.count : kMaxCards;
    for (uint32_t i = 0; i < count; ++i) {
        const card_entry& card = card_table.cards[i];
        const auto& info = card.board_info;
        interface_record& r = records[i];
        const std::string board_model = bounded_text(info.model, sizeof info.model);
        r.product_id = card_product_id(i);
        // Board model and product id together, as in "model(id)", so two boards of one model still
        // get different identifiers when their product ids differ.
        r.interface_id = board_model + "(" + r.product_id + ")";
        r.display_model = board_model;
        // A nonzero magic means read_card accepted the flash record, so its vendor and model are
        // used. Otherwise the vendor is a fixed name and the model follows from the board type.
        if (card.id_record.magic != 0) {
            r.vendor = bounded_text(card.id_record.vendor, sizeof card.id_record.vendor);
            r.model = bounded_text(card.id_record.model, sizeof card.id_record.model);
        } else {
            r.vendor = "Brenly";
            r.model = board_type_model(info.board_type);
        }
        r.card_index = i;
        r.board_type_text = std::to_string(info.board_type);
        // Major version in the upper half, minor in the lower: 0x00010003 becomes "1.3".
        r.fpga_version_text = std::to_string(info.fpga_version >> 16) + "." + std::to_string(info.fpga_version & 0xFFFF);
        r.board_type = info.board_type;
        r.board_index = info.board_index;
        // A topology of 0, which is also what a failed status read leaves behind, counts as one
        // device, so an interface never reports none.
        r.device_count = card.fpga_status.topology ? card.fpga_status.topology : 1;
    }
    return count;
}

// The two special codes are tested before the code is split, as they are not a pair of link count
// and speed. Returns static text in every case, so the caller never frees it.
const char* link_config_name(uint32_t code)
{
    if (code == kLinkConfigDefault)
        return "Default";
    if (code == kLinkConfigAuto)
        return "Auto";
    static const char* const names[4][5] = {
        {"CXP1_X1", "CXP3_X1", "CXP6_X1", "CXP10_X1", "CXP12_X1"},
        {"CXP1_X2", "CXP3_X2", "CXP6_X2", "CXP10_X2", "CXP12_X2"},
        {"CXP1_X3", "CXP3_X3", "CXP6_X3", "CXP10_X3", "CXP12_X3"},
        {"CXP1_X4", "CXP3_X4", "CXP6_X4", "CXP10_X4", "CXP12_X4"},
    };
    // The order must match the columns of names. Four links at BR_CXP_6 select row 3, column 2,
    // which is "CXP6_X4". CXP2 and CXP5 have no column and end as unknown, although speed_name can
    // print them.
    static const uint32_t speeds[5] = {BR_CXP_1, BR_CXP_3, BR_CXP_6, BR_CXP_10, BR_CXP_12};
    const uint32_t links = code >> 16;
    const uint32_t speed = code & 0xFFFF;
    // Also protects the row index: zero links would give links - 1 as a huge unsigned number.
    if (links < 1 || links > 4)
        return "Unknown configuration";
    for (int s = 0; s < 5; ++s)
        if (speed == speeds[s])
            return names[links - 1][s];
    return "Unknown configuration";
}
