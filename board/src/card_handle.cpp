// Card handle: open, camera connection, reconnect, online test, close.
#include <cxp_board/board_log.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kDashes = "------------------------------------------------------\n";   // 54 dashes
constexpr uint32_t kCxpDriverVersion = 0x0102000E;

// Codes outside the listed ones, zero included, read as "CXP0", so a status whose speed was never
// filled in still prints without a special case.
const char* speed_name(uint32_t speed_code)
{
    switch (speed_code) {
    case BR_CXP_1: return "CXP1";
    case BR_CXP_2: return "CXP2";
    case BR_CXP_3: return "CXP3";
    case BR_CXP_5: return "CXP5";
    case BR_CXP_6: return "CXP6";
    case BR_CXP_10: return "CXP10";
    case BR_CXP_12: return "CXP12";
    default: return "CXP0";
    }
}

// Both twins of a user message.
#define LOG_TWIN(level, cn, en, ...)                                  \
    do {                                                              \
        board_log(level, BOARD_LANG_CN, cn, __VA_ARGS__);             \
        board_log(level, BOARD_LANG_EN, en, __VA_ARGS__);             \
    } while (0)

// Only the low byte of the connection ID picks the letter: ID 0 gives 'A' and ID 2 gives 'C'. An
// undetected link shows '*', so its ID field is never interpreted.
char camera_letter(const tDiscoveryLink& link)
{
    return link.detected ? static_cast<char>('A' + (link.DeviceConnectionID & 0xFF)) : '*';
}

// One line per link of the assignment, each starting with the prefix; found is the text of a detected link.
// bilingual: the English line and its Chinese twin, else one language-neutral line.
void log_links(const std::string& prefix, bool bilingual, uint32_t link_count, const tDiscoveryStatus& status,
               const char* found)
{
    // The bound of 8 holds whatever link_count the caller passes, which keeps the index within the
    // eight link entries and the letters within 'a' to 'h'.
    for (uint32_t l = 0; l < link_count && l < 8; ++l) {
        const tDiscoveryLink& link = status.links[l];
        const char* state = link.detected ? found : "...";
        // The master_found test comes first because master_link alone proves nothing: a zero there
        // would otherwise mark link a as master when no master exists.
        const char* master = status.master_found && status.master_link == l ? "master link" : "";
        const char letter = static_cast<char>('a' + l);
        const char cam = camera_letter(link);
        if (bilingual)
            board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "%s链路 %c 连接相机 CH-%c:%s  %s\n", prefix.c_str(), letter, cam,
                      state, master);
        // This call runs in both modes, with only the language tag changing, so a bilingual link
        // yields two lines and a neutral one yields a single line.
        board_log(BOARD_LOG_INFO, bilingual ? BOARD_LANG_EN : BOARD_LANG_NEUTRAL,
                  "%sLink %c connect camera id CH-%c:%s  %s\n", prefix.c_str(), letter, cam, state, master);
    }
}

} // namespace

card_handle::card_handle()
{
    // The defaults are numbered from 0, so the first interface slot is "userset_if_0"; the device
    // slots below follow the same pattern.
    for (std::size_t i = 0; i < if_userset_names.size(); ++i)
        if_userset_names[i] = "userset_if_" + std::to_string(i);
    for (std::size_t i = 0; i < dev_userset_names.size(); ++i)
        dev_userset_names[i] = "userset_dev_" + std::to_string(i);
}

card_handle::~card_handle() = default;

bool card_is_open(const card_handle* card)
{
    // Two values mean closed, 0 and the library's invalid handle, and a null card counts as closed
    // too. The register accessors and close_card rely on this test instead of checking for null
    // themselves.
    return card && card->dev_handle != 0 && card->dev_handle != cxp::devif::invalid_handle;
}

// The link count comes from the assignment and the link states from the status, so links without a
// camera are listed as well. Does nothing when either pointer is null.
void print_link_map(uint32_t card_index, const link_assignment* assign, const tDiscoveryStatus* status)
{
    if (!assign || !status)
        return;
    log_links(card_product_id(card_index) + ": ", true, assign->link_count, *status, "check detected");
    board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "%s", kDashes);
    board_log(BOARD_LOG_INFO, BOARD_LANG_EN, "%s", kDashes);
}

// Makes a single attempt; the retrying is left to connect_card. A null card or a card without a
// camera gives -1, the same value connect_card starts its result with.
int32_t try_connect(card_handle* card, bool auto_mode)
{
    if (!card || !card->camera)
        return -1;
    // A camera whose fibre link is already up counts as connected, so calling again does not tear
    // down a working link with a new discovery.
    if (card->camera->get_state() == cxp_state_fibre_link_up)
        return 0;
    return card->camera->connect(auto_mode);
}

// Releases in reverse order of acquisition: DMA, then camera, then driver handle. connect_card
// uses it on its failure paths as well, so it must cope with a card that has no camera yet. A card
// that is not open gives -1 and nothing is touched.
int32_t close_card(card_handle* card)
{
    if (!card_is_open(card))
        return -1;
    // The exchange reads and clears the flag in one step, so when two callers close at once only
    // one of them issues the stop. It runs while the driver handle is still open, which the ioctl
    // needs.
    if (card->dma_started.exchange(false))
        ioctl_dma_stop(card);
    if (card->camera) {
        // The camera goes before pcie_close because its register accesses go through this card,
        // and those are dropped once the handle is closed.
        close_cxp_device(card->camera);
        card->camera = nullptr;
    }
    pcie_close(card);
    card->ack_event = nullptr;
    card->spare = 0;
    card->trigger_fps = 0;
    return 0;
}

// Opens the card, creates the camera object, turns the request into connection arguments and tries
// to connect. Returns 0 with request->result filled in; on a failure after the card was opened,
// the card is closed again and request->result keeps its old value.
int32_t connect_card(card_handle* card, uint32_t card_index, link_assignment* assign, link_request* request,
                     bool first_call)
{
    if (card_index >= kMaxCards || !card || !assign || !request) {
        std::printf("Card index is error!\n");
        return -1;
    }
    // Reconnecting an open handle: give back its channel, claims and driver handle first.
    if (card_is_open(card))
        close_card(card);
    card->spare = 0;
    card->trigger_fps = 0;
    if (!pcie_open(card, card_index)) {
        std::printf("Can't create PCIe Device!\n");
        return -1;
    }
    // The count comes from the card table that enum_cards fills, so the scan has to run before the
    // first connect. The caller's assignment is overwritten with it.
    assign->link_count = card_table.cards[card_index].fpga_status.link_count;
    // Counts up to 8 are kept as they are; a larger one, say 12, is replaced by 4 and not cut to
    // 8.
    if (assign->link_count > 8)
        assign->link_count = 4;
    // Both indexes must be set before the camera object is created: relocate_card_reg shifts
    // register numbers by them, so an earlier access would land in another port's bank. Port and
    // DMA channel share one number here; with port 2, register 0x2010 is accessed at 0x2210.
    card->port_index = assign->port_index;
    card->dma_channel = assign->port_index;

    cxp_device* camera = nullptr;
    // The new camera stays in a local until opening has succeeded, so the close_card call on the
    // failure path is not handed a camera that was never fully opened.
    const int32_t opened = open_cxp_device(&camera, card, assign->link_count, assign->link_mask);
    if (opened != 0) {
        close_card(card);
        return opened;
    }
    card->camera = camera;

    const std::string id = card_product_id(card_index);
    const char* pid = id.c_str();
    // The arguments are edited as a copy and take effect only at set_argv below, so fields not
    // mentioned here keep the values the camera object started with.
    tCxpArgv argv = camera->get_argv();
    // Only link kind 3 passes on the upconnection and link selection settings; for other kinds the
    // camera's own defaults stand.
    if (assign->link_kind == 3) {
        argv.hs_up = assign->hs_up;
        argv.link_select = assign->link_select;
    }
    // The first call narrows the stage to discovery alone. Later calls leave the stage as the
    // camera object has it.
    if (first_call) {
        argv.stage = cxp_stage_discovery;
        // The version is packed as 8 bits major, 8 bits minor and 16 bits patch: 0x0102000E splits
        // into 1, 2 and 14 and is logged as V1.2.14.
        const int major = static_cast<int>(kCxpDriverVersion >> 24);
        const int minor = static_cast<int>((kCxpDriverVersion >> 16) & 0xFF);
        const int patch = static_cast<int>(kCxpDriverVersion & 0xFFFF);
        board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "%s", kDashes);
        board_log(BOARD_LOG_INFO, BOARD_LANG_EN, "%s", kDashes);
        LOG_TWIN(BOARD_LOG_INFO, "%s: 启动CXP驱动 V%d.%d.%d\n", "%s: Start CXP Driver V%d.%d.%d\n", pid, major, minor,
                 patch);
        LOG_TWIN(BOARD_LOG_INFO, "%s: PCIe加载索引 %d\n", "%s: pcie load index %d\n", pid,
                 static_cast<int>(card_index));
    }
    // Separates the two automatic modes: both let the speed be chosen, but only auto mode passes
    // true to connect and accepts a downgraded link as success.
    bool auto_tries = false;
    if (request->mode == kLinkConfigDefault) {
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Default Mode\n", pid);
        argv.auto_speed = 1;
    } else if (request->mode == kLinkConfigAuto) {
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Auto Mode\n", pid);
        argv.auto_speed = 1;
        auto_tries = true;
    } else {
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Assigned Speed Mode\n", pid);
        argv.auto_speed = 0;
        // Any mode that is neither the default nor the auto code is taken as the speed code
        // itself, without a check here.
        argv.speed_code = request->mode;
    }
    // Zero means that no particular number of links was asked for, so the choice is left to the
    // connection; any other value is a fixed demand.
    if (request->link_count != 0) {
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Need %d Link\n", pid, static_cast<int>(request->link_count));
        argv.auto_links = 0;
        argv.link_count = request->link_count;
    } else {
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Default Link\n", pid);
        argv.auto_links = 1;
    }
    camera->set_argv(argv);
    // Read back after set_argv so that the log and the branches below work with the stage the
    // camera really holds.
    const uint32_t stage = camera->get_argv().stage;
    LOG_TWIN(BOARD_LOG_INFO, "%s: 处于阶段 %d\n", "%s: in stage %d\n", pid, static_cast<int>(stage));

    int32_t result = -1;
    tDiscoveryStatus first_discovery{};
    // Up to three attempts. A downgrade ends the loop only in auto mode; with a fixed or default
    // speed it counts as a failed attempt and is tried again. After the third failure, result
    // keeps the last code.
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = try_connect(card, auto_tries);
        if (result == 0 || (auto_tries && result == WARNING_CXP_DOWNGRADE))
            break;
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Try connect... %d, res(%d)\n", pid, attempt,
                  static_cast<int>(result));
    }
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s", kDashes);

    // Taken whether or not the attempts succeeded, so the link map below can still show what was
    // detected when the connection failed.
    const tDiscoveryStatus discovery = camera->get_discovery_status();
    const tVersionStatus version = camera->get_version_status();
    if (result == WARNING_CXP_DOWNGRADE) {
        LOG_TWIN(BOARD_LOG_INFO, "%s: 连接降级\n", "%s: Demote Connection\n", pid);
        first_discovery = camera->get_discovery_status(true);
        print_link_map(card_index, assign, &first_discovery);
        // Without auto mode a downgrade that survived all attempts is refused: the card is closed
        // and the warning becomes the return value. In auto mode it is turned into 0 below and the
        // connection is kept.
        if (!auto_tries) {
            close_card(card);
            return WARNING_CXP_DOWNGRADE;
        }
        result = 0;
    }
    // With discovery as the only stage no ConnectionConfig ran, so there is no negotiated version
    // or speed to report and this block is skipped.
    if (stage != cxp_stage_discovery) {
        log_links(id + ": ", true, assign->link_count, discovery, "detected");
        // The major version sits in the upper 16 bits and the minor in the lower: 0x00020001
        // prints as CXP2.1.
        LOG_TWIN(BOARD_LOG_INFO, "%s: CXP版本: CXP%d.%d\n", "%s: CXP Version: CXP%d.%d\n", pid,
                 static_cast<int>(version.version_used >> 16), static_cast<int>(version.version_used & 0xFFFF));
        board_log(BOARD_LOG_INFO, BOARD_LANG_CN, "%s: CXP速率: %s\n", pid, speed_name(discovery.speed_code));
        board_log(BOARD_LOG_INFO, BOARD_LANG_EN, "%s: CXP speed: %s\n", pid, speed_name(discovery.speed_code));
    }
    // Checked only after the logging above, so a failed connection leaves its link map in the log
    // before the card is closed.
    if (result != 0) {
        close_card(card);
        return result;
    }
    // Packs the speed code into the low half and the number of detected links into the high half,
    // the layout link_config_name splits again: BR_CXP_6 on four links is BR_CXP_6 + 0x40000 and
    // reads as CXP6_X4.
    request->result = discovery.speed_code + (discovery.detected_link_count << 16);
    if (stage != cxp_stage_discovery)
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s: Connect to %s\n", pid, link_config_name(request->result));
    return 0;
}

namespace {

// The tail of a reconnect's log: the link map of the links asked for, the version and the speed reached.
void log_reconnect_result(cxp_device* camera, uint32_t link_count)
{
    const tDiscoveryStatus discovery = camera->get_discovery_status();
    const tVersionStatus version = camera->get_version_status();
    // The number of links asked for, not the number found, bounds the list, so a link that did not
    // come back still shows up as "...".
    log_links("[Reconnect] ", false, link_count, discovery, "detected");
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "[Reconnect] CXP Version: CXP%d.%d\n",
              static_cast<int>(version.version_used >> 16), static_cast<int>(version.version_used & 0xFFFF));
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "[Reconnect] CXP speed: %s\n", speed_name(discovery.speed_code));
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s", kDashes);
}

// Brings a camera that no longer hears its links back as a first connection does: ConnectionReset and Discovery
// (which find it at the speed it returns to), then ConnectionConfig at the code; when the camera cannot run the
// code, one link at the speed Discovery found it at (WARNING_CXP_DOWNGRADE).
int32_t rediscover(card_handle* card, uint32_t link_config)
{
    cxp_device* camera = card->camera;
    // Kept for its stage, which is put back after the connect; reconnect_link reads that stage to
    // decide how much to log.
    const tCxpArgv kept = camera->get_argv();
    tCxpArgv argv = kept;
    // Forces both stages for this one call, since a camera in this state needs the reset and
    // discovery before any ConnectionConfig can reach it.
    argv.stage = cxp_stage_both;
    // The configuration code carries the speed in its low byte and the link count in bits 16 to
    // 19, so 0x40000 plus a speed code asks for four links.
    argv.speed_code = link_config & 0xFF;
    argv.link_count = (link_config >> 16) & 0xF;
    argv.auto_speed = 0;
    argv.auto_links = 0;
    camera->set_argv(argv);
    // Passing true allows the downgrade to one link that a fixed-speed connect would refuse.
    const int32_t result = camera->connect(true);
    // Only the stage returns to its earlier value. The speed, the link count and the switched-off
    // automatic choices stay, so the arguments still describe the configuration last asked for.
    argv.stage = kept.stage;
    camera->set_argv(argv);
    return result;
}

} // namespace

// Changes speed and link count on a camera that is already known: it goes straight to
// ConnectionConfig, with no reset or discovery. The new arguments remain set even when the change
// fails, and the camera's result code is returned as it is.
int32_t reconnect_link(card_handle* card, uint32_t link_config)
{
    if (!card || !card->camera)
        return -1;
    cxp_device* camera = card->camera;
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s", kDashes);
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "[Reconnect] Assigned Speed Mode: %s\n",
              link_config_name(link_config));
    tCxpArgv argv = camera->get_argv();
    argv.speed_code = link_config & 0xFF;
    argv.link_count = (link_config >> 16) & 0xF;
    argv.auto_speed = 0;
    argv.auto_links = 0;
    camera->set_argv(argv);
    const int32_t result = camera->connection_config();
    if (result != 0)
        board_log(BOARD_LOG_WARN, BOARD_LANG_NEUTRAL, "[Reconnect] %s failed: res(%d), %s\n",
                  link_config_name(link_config), static_cast<int>(result), cxp_result_text(result));
    // A camera held at the discovery stage gets only the closing line, without the link map,
    // version and speed.
    if (camera->get_argv().stage == cxp_stage_discovery) {
        board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "%s", kDashes);
        return result;
    }
    log_reconnect_result(camera, argv.link_count);
    return result;
}

// Tries the requested configuration, then CXP3 on one link, then a full rediscovery. The return
// value is always the result of the first try, so a nonzero code means the request was not met
// even though the camera may be reachable again on the fallback.
int32_t reconnect_card(card_handle* card, uint32_t link_config)
{
    const int32_t result = reconnect_link(card, link_config);
    // The pointer checks matter on the error path: reconnect_link also returns -1 for a null card
    // or a missing camera, and the recovery below would dereference both.
    if (result == 0 || !card || !card->camera)
        return result;
    const uint32_t fallback = link_config_code(1, BR_CXP_3);
    if (reconnect_link(card, fallback) == 0)
        return result;
    // The camera may run a setting its links could not follow (ConnectionConfig went out, the links switched and
    // it went dark, hearing a ConnectionReset only), also when another camera on the port's links answers the
    // fallback in its place: it is brought back as a first connection brings it up.
    board_log(BOARD_LOG_WARN, BOARD_LANG_NEUTRAL,
              "[Reconnect] CXP3_X1 not reached after %s: ConnectionReset and Discovery\n",
              link_config_name(link_config));
    // The outcome is only logged. It does not replace the original error that the caller gets.
    const int32_t revived = rediscover(card, fallback);
    if (revived == WARNING_CXP_DOWNGRADE)
        board_log(BOARD_LOG_WARN, BOARD_LANG_NEUTRAL,
                  "[Reconnect] Camera does not run CXP3_X1: one link at the speed it was discovered at\n");
    else if (revived != 0)
        board_log(BOARD_LOG_ERROR, BOARD_LANG_NEUTRAL, "[Reconnect] Camera not configured again: res(%d), %s\n",
                  static_cast<int>(revived), cxp_result_text(revived));
    // One link is listed because the fallback and the downgrade both use one link.
    log_reconnect_result(card->camera, 1);
    return result;
}

// Stops at the first condition that fails, so a null card or a card without a camera reads as
// offline, and every offline answer leaves an error line in the log.
bool is_camera_online(card_handle* card)
{
    const bool online = card && card->camera && card->camera->links_ready();
    if (!online)
        board_log(BOARD_LOG_ERROR, BOARD_LANG_NEUTRAL, "camera is not online\n");
    return online;
}

// Returns 0 when there is no camera, so callers should treat 0 as "not known" and not as a
// revision.
uint32_t get_cxp_revision(card_handle* card)
{
    if (!card || !card->camera)
        return 0;
    return card->camera->get_version_status().revision;
}
