// The interface port's registers: the interface XML archive, the board's identity, the device list with its
// selector (the per-device registers move with it), the link settings, the Power over CoaXPress monitor and
// the fibre boards' link settings; addresses up to 0xFFFFFFFF are the board's own registers.
#include "interface.h"

#include "library.h"
#include "status_text.h"

#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>

#include <cstring>

namespace cxp::producer {
namespace {

// Plain interface registers 0x2eRRRRffffSSSS.
constexpr uint64_t reg(uint64_t r, uint64_t sub = kSubValue) { return port_address(kModuleInterface, r, kGroupPlain, sub); }
constexpr uint64_t kSubSize11 = 0x0011;
constexpr uint64_t kSubSize81 = 0x0081;
constexpr uint64_t kPerDeviceStride = 0x1000;
// The settings banks of the interface and its user-set bank.
constexpr uint64_t settings(uint64_t sub) { return port_address(kModuleInterface, 0, 0xfffe, sub); }
constexpr uint64_t fibre(uint64_t sub) { return port_address(kModuleInterface, 0, 0xfffd, sub); }
constexpr uint64_t kModuleInterfaceUserSet = 0x2d;

enum InterfaceRegister : uint64_t {
    kRegArchive = 0x00,
    kRegUpdateList = 0x01,
    kRegDeviceCount = 0x02,
    kRegDeviceVendor = 0x03,
    kRegDeviceModel = 0x04,
    kRegDeviceAccess = 0x05,
    kRegBoardType = 0x06,
    kRegProductId = 0x07,
    kRegPcieWarning = 0x08,
    kRegInterfaceId = 0x09,
    kRegDeviceId = 0x0a,
    kRegFpgaVersion = 0x0b,
    kRegBoardIndex = 0x0c,
    kRegDeviceSelector = 0x0d,
    kRegVendor = 0x0e,
    kRegModel = 0x0f,
    kRegBoardModel = 0x10,
};

enum SettingsRegister : uint64_t {
    kSetLinkConfiguration = 0x0010,
    kSetTopology = 0x0020,
    kSetCxpMode = 0x0030,
    kSetLinkCount = 0x0100,
    kSetPocxpVoltage = 0x0300,  // + link
    kSetPocxpCurrent = 0x0400,  // + link
    kFibreBoard = 0x0001,
    kFibreHsUp = 0x0010,
    kFibreLinkSelect = 0x0011,
};

// Board registers of the Power over CoaXPress monitor, one per link.
constexpr uint32_t kPocxpVoltageReg = 0x330;
constexpr uint32_t kPocxpCurrentReg = 0x340;

constexpr uint64_t kSelectedDevices = 16;  // the per-device registers answer for selectors below this

// A text of the card's interface record.
template <std::string CardInterfaceRecord::*Field>
int32_t record_text(CGentlInterface& iface, std::string* text) {
    return text_bytes((iface.record()->*Field).c_str(), text);
}

}  // namespace

BankTable<CGentlInterface> CGentlInterface::interface_bank() {
    using I = CGentlInterface;
    using R = CardInterfaceRecord;
    using Buffer = void*;
    using Input = const void*;
    static const BankRow<I> rows[] = {
        {reg(kRegArchive), 0,
         [](I&, Buffer b, size_t* s) { return read_module_zip(library().producer_folder, kInterfaceArchive, b, s); },
         nullptr},
        // The device-list update: a command; a read answers 0 and writes nothing.
        {reg(kRegUpdateList), 0, [](I&, Buffer, size_t*) -> int32_t { return GC_ERR_SUCCESS; },
         [](I& i, Input, size_t*) -> int32_t {
             i.UpdateDeviceList(nullptr, kDeviceUpdateTimeoutMs);
             return GC_ERR_SUCCESS;
         }},
        // The devices that the link settings make of the board (the settings' writes lay them out).
        {reg(kRegDeviceCount), 0,
         [](I& i, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(i.device_count_), b, s); },
         nullptr},

        // The selected device's registers.
        text_row<I>(reg(kRegDeviceVendor), reg(kRegDeviceVendor, kSubSize81),
                    [](I& i, std::string* t) { return i.selected_device_info(DEVICE_INFO_VENDOR, t); }, true),
        text_row<I>(reg(kRegDeviceModel), reg(kRegDeviceModel, kSubSize81),
                    [](I& i, std::string* t) { return i.selected_device_info(DEVICE_INFO_MODEL, t); }, true),
        text_row<I>(reg(kRegDeviceAccess), 0,
                    [](I& i, std::string* t) { return i.selected_device_info(DEVICE_INFO_ACCESS_STATUS, t); }, true),
        text_row<I>(reg(kRegDeviceId), reg(kRegDeviceId, kSubSize81),
                    [](I& i, std::string* t) { return i.selected_device_id(t); }, true),

        // The board's identity.
        text_row<I>(reg(kRegBoardType), reg(kRegBoardType, kSubSize11), record_text<&R::board_type_text>),
        text_row<I>(reg(kRegProductId), reg(kRegProductId, kSubSize11), record_text<&R::product_id>),
        text_row<I>(reg(kRegPcieWarning), reg(kRegPcieWarning, kSubSize11), [](I&, std::string* t) { return text_bytes(" ", t); }),
        text_row<I>(reg(kRegInterfaceId), reg(kRegInterfaceId, kSubSize81),
                    [](I& i, std::string* t) { return text_bytes(i.id_ ? i.id_->c_str() : "", t); }),
        text_row<I>(reg(kRegFpgaVersion), reg(kRegFpgaVersion, kSubSize11), record_text<&R::fpga_version>),
        {reg(kRegBoardIndex), 0, [](I& i, Buffer b, size_t* s) { return answer_number<uint8_t>(i.record_->board_index, b, s); },
         nullptr},
        // The selector register is as wide as a write: 4 bytes; a 2-byte read or write still gets the low half.
        {reg(kRegDeviceSelector), 0,
         [](I& i, Buffer b, size_t* s) {
             if (*s == sizeof(uint16_t)) return answer_number<uint16_t>(static_cast<uint16_t>(i.selector_), b, s);
             return answer_number<uint32_t>(i.selector_, b, s);
         },
         [](I& i, Input b, size_t* s) -> int32_t {
             if (*s == sizeof(uint16_t)) {
                 uint16_t value = 0;
                 std::memcpy(&value, b, sizeof value);
                 i.selector_ = value;
                 return GC_ERR_SUCCESS;
             }
             if (*s < sizeof(uint32_t)) {
                 *s = sizeof(uint32_t);
                 return GC_ERR_BUFFER_TOO_SMALL;
             }
             i.selector_ = read_u32(b);
             return GC_ERR_SUCCESS;
         }},
        text_row<I>(reg(kRegVendor), reg(kRegVendor, kSubSize81), record_text<&R::vendor>),
        text_row<I>(reg(kRegModel), reg(kRegModel, kSubSize81), record_text<&R::model>),
        text_row<I>(reg(kRegBoardModel), reg(kRegBoardModel, kSubSize81), record_text<&R::display_model>),

        // The link settings; the link configuration is the selected device's (a selector above 3 answers for
        // device 0, and a write there takes the selector back to 0). Each write lays the devices out anew.
        {settings(kSetLinkConfiguration), 4,
         [](I& i, Buffer b, size_t* s) { return answer_number<uint32_t>(i.link_configs_[i.selector_ > 3 ? 0 : i.selector_], b, s); },
         [](I& i, Input b, size_t*) -> int32_t {
             if (i.selector_ > 3) i.selector_ = 0;
             i.link_configs_[i.selector_] = read_u32(b);
             GENTL_LOGN(LOG_INFO, "set CxpLinkConfiguration:%s\n", link_config_name(i.link_configs_[i.selector_]));
             i.BuildTopology();
             return GC_ERR_SUCCESS;
         }},
        {settings(kSetTopology), 0, [](I& i, Buffer b, size_t* s) { return answer_number<uint32_t>(i.record_->device_count, b, s); },
         nullptr},
        // A board of one device has no grouping: its mode reads 0.
        {settings(kSetCxpMode), 4,
         [](I& i, Buffer b, size_t* s) { return answer_number<uint32_t>(i.record_->device_count < 2 ? 0 : i.cxp_mode_, b, s); },
         [](I& i, Input b, size_t*) -> int32_t {
             i.cxp_mode_ = read_u32(b);
             i.BuildTopology();
             return GC_ERR_SUCCESS;
         }},
        {settings(kSetLinkCount), 0, [](I& i, Buffer b, size_t* s) { return answer_number<uint64_t>(i.link_count_, b, s); },
         nullptr},
        {settings(kSetPocxpVoltage + 0), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(true, 0, b, s); }, nullptr},
        {settings(kSetPocxpVoltage + 1), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(true, 1, b, s); }, nullptr},
        {settings(kSetPocxpVoltage + 2), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(true, 2, b, s); }, nullptr},
        {settings(kSetPocxpVoltage + 3), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(true, 3, b, s); }, nullptr},
        {settings(kSetPocxpCurrent + 0), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(false, 0, b, s); }, nullptr},
        {settings(kSetPocxpCurrent + 1), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(false, 1, b, s); }, nullptr},
        {settings(kSetPocxpCurrent + 2), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(false, 2, b, s); }, nullptr},
        {settings(kSetPocxpCurrent + 3), 0, [](I& i, Buffer b, size_t* s) { return i.answer_pocxp(false, 3, b, s); }, nullptr},

        // The fibre boards' link settings, one byte each.
        {fibre(kFibreBoard), 0,
         [](I& i, Buffer b, size_t* s) { return answer_number<uint32_t>(i.board_class_ == kBoardClassFibre ? 1 : 0, b, s); },
         nullptr},
        {fibre(kFibreHsUp), 1, [](I& i, Buffer b, size_t* s) { return answer_number<uint32_t>(i.hs_up_, b, s); },
         [](I& i, Input b, size_t*) -> int32_t {
             i.hs_up_ = *static_cast<const uint8_t*>(b);
             return GC_ERR_SUCCESS;
         }},
        {fibre(kFibreLinkSelect), 1, [](I& i, Buffer b, size_t* s) { return answer_number<uint32_t>(i.link_select_, b, s); },
         [](I& i, Input b, size_t*) -> int32_t {
             i.link_select_ = *static_cast<const uint8_t*>(b);
             return GC_ERR_SUCCESS;
         }},
    };
    return rows;
}

BankTable<CGentlInterface> CGentlInterface::user_set_bank() {
    return producer::user_set_bank<CGentlInterface, kModuleInterfaceUserSet, &CGentlInterface::user_set_,
                                   &CGentlInterface::user_sets_enabled>();
}

bool CGentlInterface::user_sets_enabled() const { return card_.open_user_set != 0; }

// Device information of the selected device as its information call answers it.
int32_t CGentlInterface::selected_device_info(int32_t cmd, std::string* bytes) {
    char id[128] = {};
    size_t id_size = sizeof id - 1;
    int32_t status = GetDeviceID(selector_, id, &id_size);
    if (status != GC_ERR_SUCCESS) return status;
    INFO_DATATYPE type = 0;
    size_t needed = 0;
    status = GetDeviceInfo(id, cmd, &type, nullptr, &needed);
    if (status != GC_ERR_SUCCESS) return status;
    bytes->resize(needed);
    status = GetDeviceInfo(id, cmd, &type, bytes->data(), &needed);
    bytes->resize(needed);
    return status;
}

int32_t CGentlInterface::selected_device_id(std::string* text) {
    char id[128] = {};
    size_t id_size = sizeof id - 1;
    const int32_t status = GetDeviceID(selector_, id, &id_size);
    if (status != GC_ERR_SUCCESS) return status;
    return text_bytes(id, text);
}

// The Power over CoaXPress monitor of a link: volts (1.25 mV steps) or amperes (1 mA steps), float32.
int32_t CGentlInterface::answer_pocxp(bool voltage, uint32_t link, void* buffer, size_t* size) {
    uint32_t raw = 0;
    const int32_t status = get_card_reg(&card_, (voltage ? kPocxpVoltageReg : kPocxpCurrentReg) + link, &raw, sizeof raw);
    if (status != GC_ERR_SUCCESS) return status;
    const double milli = voltage ? (raw & 0xFFFF) * 1.25 : (raw & 0xFFFF);
    return answer_number<float>(static_cast<float>(milli / 1000.0), buffer, size);
}

int32_t CGentlInterface::ReadPort(uint64_t address, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_ || !record_) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    if (address <= 0xFFFFFFFFull) return get_card_reg(&card_, static_cast<uint32_t>(address), buffer, *size);
    if (auto s = read_bank({interface_bank(), user_set_bank()}, *this, address, buffer, size, selected_shift())) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

int32_t CGentlInterface::WritePort(uint64_t address, const void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_ || !record_) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    if (address <= 0xFFFFFFFFull) return set_card_reg(&card_, static_cast<uint32_t>(address), buffer, *size);
    if (auto s = write_bank({interface_bank(), user_set_bank()}, *this, address, buffer, size, selected_shift())) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

// The shift of the selected device's registers; none for a selector past the devices.
std::optional<uint64_t> CGentlInterface::selected_shift() const {
    if (selector_ >= kSelectedDevices) return std::nullopt;
    return uint64_t{selector_} * kPerDeviceStride;
}

}  // namespace cxp::producer
