// The per-card settings file "corvane_cxp_ini.dll" in the producer's folder: a plain private-profile text file
// (despite its extension) with the Power over CoaXPress default, the CXP mode and the link configuration codes
// of each board's interface, and the switches that load user sets.
//
//   [Interface]  PocxpDefault (2), CXP_Mode (1), CXP_Mode_Enhanced (0), CxpLinkConfiguration_A .. _D (0)
//   [SystemInfo] OpenUserSet (0), open_userset_if_<card>, open_userset_dev_<card x 4 + slot>
#pragma once

#include <cxp_board/card_handle.h>

#include <cstdint>
#include <string>

inline constexpr const char* kCardIniName = "corvane_cxp_ini.dll";

// The producer's folder text, as found at library start; the settings file name is appended to it directly.
void set_producer_folder(const std::string& folder);
std::string producer_folder();

// Opens the board for the card handle (closing it first when open), applies the Power over CoaXPress default and
// reads the CXP mode (CXP_Mode for board class 1, CXP_Mode_Enhanced otherwise) and the four link configuration
// codes. Without a settings file the out values keep what the caller put in them. 0; -1006 for a missing card
// handle; -1017 when the board did not open (the file is read all the same).
int32_t load_card_ini(card_handle* card, uint32_t card_index, uint32_t board_class, uint32_t* cxp_mode,
                      uint32_t link_config[4]);

// Keys of the user-set switches in [SystemInfo].
std::string open_userset_if_key(uint32_t card_index);
std::string open_userset_dev_key(uint32_t card_index, uint32_t slot);
