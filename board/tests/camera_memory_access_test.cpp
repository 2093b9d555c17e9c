// Camera memory access of a card handle against a scripted camera behind the in-memory driver stand-in: how
// requests are cut into pieces, the fall-backs of reads, string mode, and the argument checks.
#include "control_channel_fake_camera.h"
#include "fake_pcie.h"
#include "log_capture.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/cxp_control.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using command = fake_camera::command;

// A connection whose control payload the test chooses.
class test_device : public cxp_device {
public:
    using cxp_device::cxp_device;
    void set_payload(uint32_t bytes) { discovery_.control_payload_size = bytes; }
};

class CameraMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "CVQ0001"));
        ASSERT_TRUE(pcie_open(&card, 0));
        cam = std::make_unique<fake_camera>(0);
        device = std::make_unique<test_device>(&card, 4, 0x1);
        device->tx.card = device->rx.card = &card;
        card.camera = device.get();
        for (size_t i = 0; i < cam->memory.size(); ++i)
            cam->memory[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
    void TearDown() override
    {
        card.camera = nullptr;
        device.reset();
        cam.reset();
        pcie_close(&card);
        fake_pcie::reset();
    }

    std::vector<std::pair<uint32_t, uint32_t>> pieces() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& c : cam->commands)
            out.emplace_back(c.address(), c.size());
        return out;
    }
    std::vector<uint8_t> memory(uint32_t address, size_t size) const
    {
        return {cam->memory.begin() + address, cam->memory.begin() + address + size};
    }

    card_handle card;
    std::unique_ptr<fake_camera> cam;
    std::unique_ptr<test_device> device;
};

using piece_list = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(CameraMemory, ReadsAreCutByStrideAndPacketSize)
{
    struct read_case {
        int64_t size;
        uint32_t stride;
        uint32_t payload;
        piece_list expected;   // offsets from 0x1000
    };
    const std::vector<read_case> cases{
        {250, 100, 104, {{0, 100}, {100, 100}, {200, 50}}},
        {1, 100, 104, {{0, 4}}},
        {2, 100, 104, {{0, 4}}},
        {3, 100, 104, {{0, 4}}},
        {4, 100, 104, {{0, 4}}},
        {5, 100, 104, {{0, 5}}},
        {6, 100, 104, {{0, 6}}},
        {100, 100, 104, {{0, 100}}},
        {101, 100, 104, {{0, 100}, {100, 1}}},
        {300, 128, 104, {{0, 100}, {100, 28}, {128, 100}, {228, 28}, {256, 44}}},
        {1000, 512, 2020, {{0, 512}, {512, 488}}},
        {1000, 4096, 2020, {{0, 512}, {512, 488}}},   // a stride above the piece buffer counts as 512
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " stride " + std::to_string(c.stride));
        cam->commands.clear();
        device->set_payload(c.payload);
        std::vector<uint8_t> buffer(static_cast<size_t>(c.size), 0xEE);
        int64_t size = c.size;
        ASSERT_EQ(remote_device_read(&card, 0x1000, buffer.data(), &size, false, true, c.stride), 0);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(buffer, memory(0x1000, static_cast<size_t>(c.size)));
        piece_list expected;
        for (auto [offset, length] : c.expected)
            expected.emplace_back(0x1000 + offset, length);
        EXPECT_EQ(pieces(), expected);
    }
}

TEST_F(CameraMemory, RegisterReadsSwapAndMemoryReadsDoNot)
{
    const auto value = fake_camera::big_endian(0x00012345);
    std::memcpy(cam->memory.data() + 0x18, value.data(), 4);
    uint32_t address = 0;
    int64_t size = 4;
    ASSERT_EQ(remote_device_read(&card, 0x18, &address, &size, false, false, 128), 0);
    EXPECT_EQ(address, 0x00012345u);
    ASSERT_EQ(remote_device_read(&card, 0x18, &address, &size, false, true, 128), 0);
    EXPECT_EQ(std::memcmp(&address, value.data(), 4), 0) << "memory order";

    // And writes: a register value lands big-endian, memory bytes in order.
    const uint32_t reg = 0x0A0B0C0D;
    ASSERT_EQ(remote_device_write(&card, 0x200, &reg, 4, false, 0), 0);
    EXPECT_EQ(memory(0x200, 4), fake_camera::big_endian(reg));
    ASSERT_EQ(remote_device_write(&card, 0x200, &reg, 4, true, 0), 0);
    EXPECT_EQ(memory(0x200, 4), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST_F(CameraMemory, WritesAreCutByStride)
{
    struct write_case {
        int64_t size;
        uint32_t stride;
        piece_list expected;
    };
    const std::vector<write_case> cases{
        {250, 0, {{0, 100}, {100, 100}, {200, 50}}},
        {100, 100, {{0, 100}}},   // exactly the stride: no remainder piece
        {3, 100, {{0, 3}}},
        {7, 4, {{0, 4}, {4, 3}}},
        {230, 200, {{0, 100}, {100, 100}, {200, 30}}},   // pieces of the stride cut again by the packet size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " stride " + std::to_string(c.stride));
        cam->commands.clear();
        std::vector<uint8_t> data(static_cast<size_t>(c.size));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(0xC0 ^ i);
        ASSERT_EQ(remote_device_write(&card, 0x3000, data.data(), c.size, true, c.stride), 0);
        EXPECT_EQ(memory(0x3000, data.size()), data);
        piece_list expected;
        for (auto [offset, length] : c.expected)
            expected.emplace_back(0x3000 + offset, length);
        EXPECT_EQ(pieces(), expected);
    }
}

TEST_F(CameraMemory, NothingToSendAndMissingArguments)
{
    const uint8_t byte = 1;
    uint8_t buffer[8];
    int64_t size = 8;
    EXPECT_EQ(remote_device_write(&card, 0, &byte, 0, true, 0), -1009);
    EXPECT_EQ(remote_device_write(&card, 0, nullptr, 1, true, 0), -1009);
    EXPECT_EQ(device->remote_access(0, buffer, 0, false, false), 0);
    EXPECT_EQ(device->remote_access(0, buffer, 0, false, true), 0);
    EXPECT_EQ(remote_device_write(nullptr, 0, &byte, 1, true, 0), -1006);
    EXPECT_EQ(remote_device_read(&card, 0, nullptr, &size, false, true, 100), -1);
    EXPECT_EQ(remote_device_read(&card, 0, buffer, nullptr, false, true, 100), -1);
    card.camera = nullptr;
    EXPECT_EQ(remote_device_write(&card, 0, &byte, 1, true, 0), -1010);
    EXPECT_EQ(remote_device_read(&card, 0, buffer, &size, false, true, 100), -1);
    card.camera = device.get();
    card_handle closed;
    closed.camera = device.get();
    EXPECT_EQ(remote_device_write(&closed, 0, &byte, 1, true, 0), -1006);
    EXPECT_EQ(remote_device_read(&closed, 0, buffer, &size, false, true, 100), -1);
    EXPECT_TRUE(cam->commands.empty());

    // A piece above the control payload: -7 (the camera reported a payload below the 100-byte minimum piece).
    device->set_payload(40);
    EXPECT_EQ(remote_device_write(&card, 0, buffer, 8, true, 0), 0) << "8 bytes fit";
    std::vector<uint8_t> big(150);
    EXPECT_EQ(remote_device_write(&card, 0, big.data(), 150, true, 0), CXP_CTRL_TOO_LARGE);
}

TEST_F(CameraMemory, ThreeByteReadTakesTheFirstBytesOfAWord)
{
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int64_t size = 3;
    ASSERT_EQ(remote_device_read(&card, 0x44, buffer, &size, false, true, 100), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), memory(0x44, 3));
    EXPECT_EQ(buffer[3], 0xEE);
    EXPECT_EQ(pieces(), (piece_list{{0x44, 4}}));
}

TEST_F(CameraMemory, StringModeReadsUpToTheNul)
{
    log_capture log;
    const std::string text = "local:camera_xml.zip;8000;1A2B";   // 30 characters
    ASSERT_EQ(text.size(), 30u);
    std::memcpy(cam->memory.data() + 0x500, text.c_str(), text.size() + 1);
    char url[128] = {};
    int64_t size = 128;
    ASSERT_EQ(remote_device_read(&card, 0x500, url, &size, true, true, 128), 0);
    EXPECT_EQ(size, 30);
    EXPECT_EQ(std::string(url), text);
    EXPECT_EQ(cam->commands.size(), 8u) << "the NUL is in the eighth word";
    EXPECT_TRUE(log.has("Start read device url(addr:0x16500, size:128)\n"));

    // A text without a NUL in the words allowed (32 for a size of 128): the size stays.
    std::memset(cam->memory.data() + 0x600, 'x', 200);
    cam->commands.clear();
    size = 128;
    ASSERT_EQ(remote_device_read(&card, 0x600, url, &size, true, true, 128), 0);
    EXPECT_EQ(size, 128);
    EXPECT_EQ(cam->commands.size(), 32u);

    // A failing word read: -2.
    cam->respond = [&](const command& c) { cam->push(c.link, fake_camera::ack(c, 0x40)); };
    size = 128;
    EXPECT_EQ(remote_device_read(&card, 0x500, url, &size, true, true, 128), -2);
}

TEST_F(CameraMemory, XmlEndMarkRecoversAFailingPiece)
{
    // The second 100-byte piece is refused; word by word it reads, and "ion>" sits at its position 20.
    std::memcpy(cam->memory.data() + 0x2000 + 120, "ion>", 4);
    cam->respond = [&](const command& c) {
        if (c.address() == 0x2000 + 100 && c.size() == 100)
            cam->push(c.link, fake_camera::ack(c, 0x40));
        else
            cam->push(c.link, cam->answer_from_memory(c));
    };
    log_capture log;
    std::vector<uint8_t> buffer(250, 0xEE);
    int64_t size = 250;
    ASSERT_EQ(remote_device_read(&card, 0x2000, buffer.data(), &size, false, true, 100), 0);
    EXPECT_EQ(size, 124);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 124), memory(0x2000, 124));
    EXPECT_EQ(buffer[124], 0xEE);
    EXPECT_TRUE(log.has("read index:(2:1), stride:100, res=-2\n"));

    // Without the mark the piece's own result comes back.
    std::memset(cam->memory.data() + 0x2000 + 120, 0, 4);
    size = 250;
    EXPECT_EQ(remote_device_read(&card, 0x2000, buffer.data(), &size, false, true, 100), CXP_CTRL_ERROR_ACK);
}

TEST_F(CameraMemory, CrcFailureOfAPieceReturnsAtOnce)
{
    cam->respond = [&](const command& c) {
        if (c.address() >= 0x2064)
            cam->push(c.link, fake_camera::ack(c, 0, memory(c.address(), c.size()), 1));
        else
            cam->push(c.link, cam->answer_from_memory(c));
    };
    std::vector<uint8_t> buffer(250);
    int64_t size = 250;
    EXPECT_EQ(remote_device_read(&card, 0x2000, buffer.data(), &size, false, true, 100), CXP_CTRL_CRC);
    EXPECT_EQ(cam->commands.size(), 1u + 3u) << "the first piece, three tries of the second, no word reads";
}

TEST_F(CameraMemory, RemainderRefusedUnlessWholeWordsIsReadRoundedUp)
{
    cam->respond = [&](const command& c) {
        if (c.size() % 4)
            cam->push(c.link, fake_camera::ack(c, 0x40));
        else
            cam->push(c.link, cam->answer_from_memory(c));
    };
    std::vector<uint8_t> buffer(102, 0xEE);
    int64_t size = 102;
    ASSERT_EQ(remote_device_read(&card, 0x2000, buffer.data(), &size, false, true, 100), 0);
    EXPECT_EQ(size, 102);
    EXPECT_EQ(buffer, memory(0x2000, 102));
    EXPECT_EQ(pieces(), (piece_list{{0x2000, 100}, {0x2064, 2}, {0x2064, 4}}));
}

TEST_F(CameraMemory, SmallReadFailureIsLoggedAndPrinted)
{
    cam->respond = [&](const command& c) { cam->push(c.link, fake_camera::ack(c, 0x40)); };
    log_capture log;
    uint8_t buffer[8] = {0x78, 0x56, 0x34, 0x12};
    int64_t size = 8;
    testing::internal::CaptureStdout();
    EXPECT_EQ(remote_device_read(&card, 0x30, buffer, &size, false, true, 100), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.has("read 8, iAddress(0x30): res=-2\n"));
    EXPECT_NE(out.find("read addr(0x30) error(-2):0x"), std::string::npos) << out;
}

TEST_F(CameraMemory, OneRequestHoldsTheCameraLockForAllItsPieces)
{
    // Two threads write 250 bytes each (three pieces); the pieces of one request never interleave.
    std::vector<uint8_t> a(250, 0xAA), b(250, 0xBB);
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(remote_device_write(&card, 0x4000, b.data(), 250, true, 0), 0);
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(remote_device_write(&card, 0x5000, a.data(), 250, true, 0), 0);
    other.join();
    const auto p = pieces();
    ASSERT_EQ(p.size(), 120u);
    for (size_t i = 0; i < p.size(); i += 3) {
        EXPECT_EQ(p[i + 1].first, p[i].first + 100);
        EXPECT_EQ(p[i + 2].first, p[i].first + 200);
    }
}

} // namespace
