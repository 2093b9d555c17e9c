// The per-card settings file.
#include <cxp_board/card_ini.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>

#include <cxp_os/profile.h>

#include <fstream>
#include <mutex>

namespace {

// Guards g_producer_folder, which set_producer_folder and producer_folder may touch from different
// threads.
std::mutex g_folder_mutex;
std::string g_producer_folder;

// A key's integer value; missing, empty or non-numeric values read as the default.
int read_int(const std::string& file, const char* section, const char* key, int default_value)
{
    // A missing key comes back as empty text, in which no digits are found. The flag is what
    // separates a stored "0" from a key that is absent.
    const std::string text = cxp::os::read_profile_string(file, section, key, "");
    bool has_digits = false;
    const int value = cxp::os::parse_profile_int(text, &has_digits);
    return has_digits ? value : default_value;
}

} // namespace

void set_producer_folder(const std::string& folder)
{
    std::lock_guard lock(g_folder_mutex);
    g_producer_folder = folder;
}

// Returns a copy made under the lock, so the caller's string stays valid when another thread sets
// a new folder.
std::string producer_folder()
{
    std::lock_guard lock(g_folder_mutex);
    return g_producer_folder;
}

std::string open_userset_if_key(uint32_t card_index)
{
    return "open_userset_if_" + std::to_string(card_index);
}

// Each card owns four consecutive numbers: card 2, slot 1 gives 9. The slot must stay within 0 to
// 3, or the key would be one of the next card's.
std::string open_userset_dev_key(uint32_t card_index, uint32_t slot)
{
    return "open_userset_dev_" + std::to_string(card_index * 4 + slot);
}

// Opens the card, then applies and returns its stored settings. The result reports only whether
// the card opened. When the file cannot be opened, cxp_mode and link_config are not written, so
// callers must preset them.
int32_t load_card_ini(card_handle* card, uint32_t card_index, uint32_t board_class, uint32_t* cxp_mode,
                      uint32_t link_config[4])
{
    if (!card)
        return -1006;   // GC_ERR_INVALID_HANDLE
    // A second load on the same handle must not leak the first driver handle and what it owns.
    if (card_is_open(card))
        close_card(card);
    const bool opened = pcie_open(card, card_index);
    const int32_t result = opened ? 0 : -1017;   // GC_ERR_INVALID_INDEX

    const std::string folder = producer_folder();
    const std::string path = folder + kCardIniName;
    if (!std::ifstream(path).is_open())
        return result;

    // Only 0 and 1 touch the register. A missing key reads as 2 and, like other values, leaves the
    // power setting as the card has it.
    switch (read_int(path, "Interface", "PocxpDefault", 2)) {
    case 0: write_card_reg(card, cxp_reg::pocxp_control, cxp_reg::pocxp_all_off); break;
    case 1: write_card_reg(card, cxp_reg::pocxp_control, cxp_reg::pocxp_all_on); break;
    default: break;
    }
    // Board class 1 and the other classes use separate keys with different defaults, 1 and 0, so
    // one file can serve both kinds of board.
    const int mode = board_class == 1 ? read_int(path, "Interface", "CXP_Mode", 1)
                                      : read_int(path, "Interface", "CXP_Mode_Enhanced", 0);
    if (cxp_mode)
        *cxp_mode = static_cast<uint32_t>(mode);
    static const char* const keys[4] = {"CxpLinkConfiguration_A", "CxpLinkConfiguration_B", "CxpLinkConfiguration_C",
                                        "CxpLinkConfiguration_D"};
    for (int i = 0; i < 4; ++i) {
        const int code = read_int(path, "Interface", keys[i], 0);
        if (link_config)
            link_config[i] = static_cast<uint32_t>(code);
    }
    // Any nonzero number counts as on and is stored as 1. The two paths are set only in that case.
    card->open_user_set = read_int(path, "SystemInfo", "OpenUserSet", 0) != 0 ? 1 : 0;
    if (card->open_user_set) {
        card->userset_folder = folder + "/userset/";
        card->settings_path = path;
    }
    return result;
}
