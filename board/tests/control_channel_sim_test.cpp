// The control channel and camera memory access against simulated cameras: in-process boards behind the driver
// (the camera's fault knobs reached at run time), and one board served by a real driver host process.
//
// The camera answers control packets at its discovery speed, so each test brings the camera's master link up
// at that speed and points a connection's packet records at it.
#include "log_capture.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_control.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <cxp_sim/board.h>
#include <cxp_sim/board_core.h>
#include <cxp_sim/board_factory.h>
#include <cxp_sim/camera.h>
#include <host_process.h>
#include <kdf_host/inprocess.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace devif = cxp::devif;

namespace {

std::string board_profile(const std::string& cameras, unsigned device_id = 0x81)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"device_id": "0x%X", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}, "cameras": )",
                  device_id);
    return text + cameras + "}";
}

// A connection whose control payload follows the camera's packet size, as discovery would set it.
class test_device : public cxp_device {
public:
    using cxp_device::cxp_device;
    void set_payload(uint32_t bytes) { discovery_.control_payload_size = bytes; }
};

// The camera's link brought up by hand on an open card handle: the link reset to the camera's discovery speed,
// a connection on the master link with its acknowledge interrupt.
class camera_link {
public:
    camera_link(card_handle& card, const cxp_sim::camera_profile& profile, bool tagged) : card_(card)
    {
        const uint32_t link = profile.links.at(0);
        reset_links(&card, 1u << link, profile.discovery_speed, 10);
        device_ = std::make_unique<test_device>(&card, 4, 1u << link);
        for (cxp_packet* p : {&device_->tx, &device_->rx}) {
            p->card = &card;
            p->link = static_cast<uint8_t>(link);
        }
        device_->tx.tagged = tagged ? 1 : 0;
        const uint32_t packet = std::min<uint32_t>(profile.control_packet_size_max, 2048) & ~3u;
        device_->set_payload(packet - (profile.revision >= 0x20000 ? 28 : 24));
        irq_ = std::make_unique<cxp_interrupt>(&card, link * 4);
        opened_ = irq_->open() == 0;
        card.ack_event = irq_->event();
        card.camera = device_.get();
    }
    ~camera_link()
    {
        card_.camera = nullptr;
        card_.ack_event = nullptr;
        irq_.reset();
        device_.reset();
    }
    bool ready() const { return opened_; }
    test_device& device() { return *device_; }

private:
    card_handle& card_;
    std::unique_ptr<test_device> device_;
    std::unique_ptr<cxp_interrupt> irq_;
    bool opened_ = false;
};

// The camera's XML as the host finds it: URL address at 0x18, the URL text, then the file. Empty on failure.
std::vector<uint8_t> read_camera_xml(card_handle& card, uint32_t stride, std::string* url_out = nullptr)
{
    uint32_t url_address = 0;
    int64_t size = 4;
    if (remote_device_read(&card, 0x18, &url_address, &size, false, false, 128) != 0)
        return {};
    char url[129] = {};
    size = 128;
    if (remote_device_read(&card, url_address, url, &size, true, true, 128) != 0)
        return {};
    const std::string text(url, static_cast<size_t>(size));
    if (url_out)
        *url_out = text;
    const auto first = text.find(';');
    const auto second = first == std::string::npos ? first : text.find(';', first + 1);
    if (second == std::string::npos)
        return {};
    const auto address = static_cast<uint32_t>(std::strtoul(text.substr(first + 1).c_str(), nullptr, 16));
    const auto length = static_cast<int64_t>(std::strtoul(text.substr(second + 1).c_str(), nullptr, 16));
    std::vector<uint8_t> xml(static_cast<size_t>(length));
    size = length;
    if (length <= 0 || remote_device_read(&card, address, xml.data(), &size, false, true, stride) != 0)
        return {};
    xml.resize(static_cast<size_t>(size));
    return xml;
}

class SimCamera : public ::testing::TestWithParam<bool> {
protected:
    void start(const std::string& cameras = R"([{"links": [1]}])", bool tagged = true)
    {
        std::vector<std::unique_ptr<cxp_sim::board>> boards;
        boards.push_back(cxp_sim::board_from_profile_text(board_profile(cameras)));
        inprocess_ = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
        ASSERT_EQ(inprocess_->size(), 1u);
        previous_ = devif::set_backend(inprocess_);
        backend_set_ = true;
        ASSERT_TRUE(pcie_open(&card, 0));
        auto cameras_on_board = cxp_sim::cameras_of(*cxp_sim::core_of(inprocess_->server(0).board()));
        ASSERT_FALSE(cameras_on_board.empty()) << "the board carries no simulated camera";
        camera = cameras_on_board[0];
        link = std::make_unique<camera_link>(card, camera->profile(), tagged);
        ASSERT_TRUE(link->ready()) << "the acknowledge interrupt slot of the camera's link did not open";
    }
    void TearDown() override
    {
        link.reset();
        if (card_is_open(&card))
            pcie_close(&card);
        if (backend_set_)
            devif::set_backend(previous_);
    }
    // Camera bytes straight from its device model.
    std::vector<uint8_t> camera_bytes(uint32_t address, uint32_t size)
    {
        std::vector<uint8_t> out(size);
        EXPECT_EQ(camera->device().read(address, out.data(), size), 0x00);
        return out;
    }
    uint32_t xml_address()
    {
        const std::string url = camera->device().xml_url();
        return static_cast<uint32_t>(std::strtoul(url.substr(url.find(';') + 1).c_str(), nullptr, 16));
    }

    card_handle card;
    std::shared_ptr<cxp_sim::sim_camera> camera;
    std::unique_ptr<camera_link> link;

private:
    std::shared_ptr<kdf_host::inprocess_boards> inprocess_;
    std::shared_ptr<devif::backend> previous_;
    bool backend_set_ = false;
};

constexpr uint32_t device_user_id = 0x20C0;   // the writable user id text (16 bytes, NUL-terminated)

TEST_P(SimCamera, ReadsAndWritesOfEverySize)
{
    start(R"([{"links": [1]}])", GetParam());
    if (HasFatalFailure())
        return;
    const auto& xml = camera->device().xml_file();
    const uint32_t base = xml_address();
    ASSERT_GE(xml.size(), 2600u);

    for (const int64_t size : {1, 2, 3, 4, 5, 6, 7, 100, 101, 250, 997, 2500})
        for (const uint32_t stride : {100u, 128u, 512u}) {
            SCOPED_TRACE("read " + std::to_string(size) + " stride " + std::to_string(stride));
            std::vector<uint8_t> buffer(static_cast<size_t>(size), 0xEE);
            int64_t got = size;
            ASSERT_EQ(remote_device_read(&card, base + 3, buffer.data(), &got, false, true, stride), 0);
            EXPECT_EQ(got, size);
            EXPECT_EQ(buffer, std::vector<uint8_t>(xml.begin() + 3, xml.begin() + 3 + size));
        }

    // The user id text keeps its last byte a NUL: 15 bytes are the most it takes.
    for (const int64_t size : {1, 2, 3, 4, 5, 6, 7, 15}) {
        SCOPED_TRACE("write " + std::to_string(size));
        std::vector<uint8_t> data(static_cast<size_t>(size));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>('A' + size + i);
        ASSERT_EQ(remote_device_write(&card, device_user_id, data.data(), size, true, 0), 0);
        EXPECT_EQ(camera_bytes(device_user_id, static_cast<uint32_t>(size)), data);
        std::vector<uint8_t> back(static_cast<size_t>(size));
        int64_t got = size;
        ASSERT_EQ(remote_device_read(&card, device_user_id, back.data(), &got, false, true, 100), 0);
        EXPECT_EQ(back, data);
    }

    // A register: big-endian in the camera, a host value on both ends.
    ASSERT_EQ(remote_device_write_reg(&link->device(), device_user_id, 0x31323334), 0);
    EXPECT_EQ(camera_bytes(device_user_id, 4), (std::vector<uint8_t>{0x31, 0x32, 0x33, 0x34}));
    uint32_t value = 0;
    ASSERT_EQ(remote_device_read_reg(&link->device(), device_user_id, &value), 0);
    EXPECT_EQ(value, 0x31323334u);
    int64_t four = 4;
    ASSERT_EQ(remote_device_read(&card, device_user_id, &value, &four, false, false, 128), 0);
    EXPECT_EQ(value, 0x31323334u);
}

TEST_P(SimCamera, ReadsSplitByTheCamerasPacketSize)
{
    // ControlPacketSizeMax 128: a payload of 100 (2.0), so a 250-byte piece goes as 100, 100 and 50.
    start(R"([{"links": [2], "control_packet_size_max": 128}])", GetParam());
    if (HasFatalFailure())
        return;
    const auto& xml = camera->device().xml_file();
    const uint32_t base = xml_address();
    const uint64_t before = camera->commands();
    std::vector<uint8_t> buffer(250);
    int64_t size = 250;
    ASSERT_EQ(remote_device_read(&card, base, buffer.data(), &size, false, true, 512), 0);
    EXPECT_EQ(camera->commands() - before, 3u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(xml.begin(), xml.begin() + 250));
}

TEST_P(SimCamera, CameraXmlReadBackWhole)
{
    start(R"([{"links": [0]}])", GetParam());
    if (HasFatalFailure())
        return;
    std::string url;
    for (uint32_t stride : {100u, 128u, 512u}) {
        SCOPED_TRACE("stride " + std::to_string(stride));
        EXPECT_EQ(read_camera_xml(card, stride, &url), camera->device().xml_file());
        EXPECT_EQ(url, camera->device().xml_url());
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, SimCamera, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tagged" : "untagged"; });

struct fault_case {
    const char* name;
    cxp_sim::camera_faults faults;
    enum { read4, read250, write4 } op;
    int32_t result;
};

cxp_sim::camera_faults with(void (*set)(cxp_sim::camera_faults&))
{
    cxp_sim::camera_faults f;
    set(f);
    return f;
}

class SimCameraFaults : public SimCamera {};

TEST_F(SimCameraFaults, EachKnobAnsweredByItsStatus)
{
    start(R"([{"links": [1]}])", true);
    if (HasFatalFailure())
        return;
    const std::vector<fault_case> cases{
        {"one lost acknowledge", with([](auto& f) { f.lose_acks = 1; }), fault_case::read4, 0},
        {"three lost acknowledges", with([](auto& f) { f.lose_acks = 3; }), fault_case::read4, CXP_CTRL_NO_ACK},
        {"late within the budget", with([](auto& f) { f.late_ack_ms = 30; }), fault_case::read4, 0},
        {"late beyond every try", with([](auto& f) { f.late_ack_ms = 3000; }), fault_case::write4,
         CXP_CTRL_NO_ACK},
        {"partial acknowledge", with([](auto& f) { f.partial_acks = 2; }), fault_case::read250, 0},
        {"one corrupted", with([](auto& f) { f.corrupt_acks = 1; }), fault_case::read4, 0},
        {"three corrupted", with([](auto& f) { f.corrupt_acks = 3; }), fault_case::read4, CXP_CTRL_CRC},
        {"three corrupted in a long read", with([](auto& f) { f.corrupt_acks = 3; }), fault_case::read250,
         CXP_CTRL_CRC},
        {"foreign tag first", with([](auto& f) { f.foreign_tag_acks = 2; }), fault_case::read250, 0},
        {"one short", with([](auto& f) { f.short_read_acks = 1; }), fault_case::read250, 0},
        {"three short", with([](auto& f) { f.short_read_acks = 3; }), fault_case::read250, CXP_CTRL_NO_ACK},
        {"one error", with([](auto& f) { f.error_acks = 1; }), fault_case::write4, 0},
        {"three errors", with([](auto& f) { f.error_acks = 3; }), fault_case::write4, CXP_CTRL_NO_ACK},
        {"invalid address is final", with([](auto& f) { f.error_acks = 1, f.error_code = 0x40; }),
         fault_case::write4, CXP_CTRL_ERROR_ACK},
        {"wait acknowledges", with([](auto& f) { f.wait_acks = 2, f.wait_ms = 100; }), fault_case::read250, 0},
        {"dead link", with([](auto& f) { f.dead_connections = 1; }), fault_case::read4, CXP_CTRL_LINK_DOWN},
    };
    const uint32_t base = xml_address();
    const auto& xml = camera->device().xml_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera->set_faults(c.faults);
        std::vector<uint8_t> buffer(250, 0xEE);
        int32_t r = 0;
        switch (c.op) {
        case fault_case::read4:
            r = link->device().read_mem(base, buffer.data(), 4, false);
            break;
        case fault_case::read250: {
            int64_t size = 250;
            r = remote_device_read(&card, base, buffer.data(), &size, false, true, 100);
            if (r == 0) {
                EXPECT_EQ(size, 250);
            }
            break;
        }
        case fault_case::write4: {
            const uint32_t value = 0x41424344;
            r = link->device().write_mem(device_user_id, &value, 4, false);
            break;
        }
        }
        EXPECT_EQ(r, c.result);
        if (r == 0 && c.op != fault_case::write4) {
            const size_t n = c.op == fault_case::read4 ? 4 : 250;
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)),
                      std::vector<uint8_t>(xml.begin(), xml.begin() + static_cast<long>(n)));
        }
        // Healthy again: accesses work and read the right bytes. Acknowledges still on their way (a late one
        // arrives seconds after its command, and the link keeps their order) carry old tags and are skipped;
        // until they have come, a try may see nothing (bounded number of tries).
        camera->set_faults({});
        uint32_t word = 0;
        int32_t healthy = -1;
        for (int attempt = 0; attempt < 20 && healthy != 0; ++attempt)
            healthy = link->device().read_mem(base + 8, &word, 4, false);
        ASSERT_EQ(healthy, 0);
        EXPECT_EQ(std::memcmp(&word, xml.data() + 8, 4), 0);
    }
}

TEST_F(SimCameraFaults, EndlessWaitEndsAtTheDeadline)
{
    start(R"([{"links": [1]}])", true);
    if (HasFatalFailure())
        return;
    cxp_sim::camera_faults f;
    f.endless_wait = true;
    f.wait_ms = 500;
    f.wait_gap_ms = 2;
    camera->set_faults(f);
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    const int32_t r = remote_device_read_reg(&link->device(), 0x4, &value);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, CXP_CTRL_NO_ACK);
    EXPECT_NE(out.find("[WARING] Camera Ack message show: wait 500 ms !\n"), std::string::npos);
    camera->set_faults({});
    EXPECT_EQ(remote_device_read_reg(&link->device(), 0x4, &value), 0);
    EXPECT_EQ(value, camera->profile().revision);
}

TEST(SimCameraHost, CameraXmlThroughTheDriverHost)
{
    host_testing::host_process host({board_profile(R"([{"links": [2], "model": "Host-XML"}])")});
    ASSERT_TRUE(host.ready()) << host.log();
    cxp_sim::camera_profile profile;
    profile.links = {2};
    profile.model = "Host-XML";
    // The same camera model in this process serves the file the host's camera serves.
    cxp_sim::camera_device reference(profile);

    // The link brought up by hand, and the camera connected by the library's own link bring-up.
    for (bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected" : "link brought up by hand");
        card_handle card;
        std::unique_ptr<camera_link> link;
        if (connect) {
            link_assignment assign;
            assign.port_index = 2;
            assign.link_mask = 1u << 2;
            link_request request;
            log_capture quiet;
            card_table = card_table_t{};
            ASSERT_TRUE(enum_cards());
            ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
        } else {
            ASSERT_TRUE(pcie_open(&card, 0));
            link = std::make_unique<camera_link>(card, profile, true);
            ASSERT_TRUE(link->ready());
        }
        std::string url;
        EXPECT_EQ(read_camera_xml(card, 128, &url), reference.xml_file());
        EXPECT_EQ(url, reference.xml_url());
        char model[33] = {};
        int64_t size = 32;
        ASSERT_EQ(remote_device_read(&card, 0x2020, model, &size, false, true, 100), 0);
        EXPECT_STREQ(model, "Host-XML");
        link.reset();
        close_card(&card);
    }
}

} // namespace
