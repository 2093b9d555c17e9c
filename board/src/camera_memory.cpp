// Camera register and memory access of a card handle.
#include <cxp_board/board_log.h>
#include <cxp_board/camera_memory.h>
#include <cxp_board/cxp_device.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t GC_ERR_INVALID_HANDLE = -1006;
constexpr int32_t GC_ERR_INVALID_PARAMETER = -1009;
constexpr int32_t GC_ERR_IO = -1010;

constexpr uint32_t default_stride = 100;
constexpr uint32_t piece_buffer_bytes = 512;   // the most a read piece holds
constexpr uint32_t single_read_max = 100;      // reads up to this size are one transaction
constexpr uint32_t text_buffer_bytes = 16 * 1024;
constexpr char xml_end_mark[4] = {'i', 'o', 'n', '>'};

// Position of the XML end mark among the first `positions` positions of the piece, or -1.
int find_end_mark(const uint8_t* piece, uint32_t positions)
{
    for (uint32_t p = 0; p < positions; ++p)
        if (std::memcmp(piece + p, xml_end_mark, sizeof xml_end_mark) == 0)
            return static_cast<int>(p);
    return -1;
}

// A piece the camera could not deliver whole: read it word by word and look for the end of an XML text in
// it. Found: the text's last bytes go to `out`, *size is cut after the mark and the result is 0; otherwise
// `failed` (the piece's own result) is returned.
int32_t recover_xml_tail(card_handle* card, uint32_t address, uint8_t* piece, uint32_t length, uint8_t* out,
                         int64_t offset, int64_t* size, int32_t failed)
{
    std::memset(piece, 0, piece_buffer_bytes);
    if (remote_device_read_words(card, address, piece, length) != 0)
        return failed;
    const int p = length > 4 ? find_end_mark(piece, length - 4) : -1;
    if (p < 0)
        return failed;
    std::memcpy(out, piece, static_cast<size_t>(p) + 4);
    *size = offset + p + 4;
    return 0;
}

int32_t read_text(cxp_device* camera, uint32_t address, uint8_t* out, int64_t* size)
{
    board_log(BOARD_LOG_INFO, BOARD_LANG_NEUTRAL, "Start read device url(addr:0x16%x, size:%" PRId64 ")\n", address,
              *size);
    std::vector<uint8_t> text(text_buffer_bytes, 0);
    const uint32_t max_words = *size <= 128 ? 32 : 1024;
    for (uint32_t i = 0; i < max_words; ++i) {
        uint8_t* word = text.data() + 4 * i;
        if (camera->remote_access(address + 4 * i, word, 4, false, true) != 0)
            return -2;
        const void* nul = std::memchr(word, 0, 4);
        if (nul) {
            const int64_t length = static_cast<const uint8_t*>(nul) - text.data();
            *size = std::min(length, *size);
            std::memcpy(out, text.data(), static_cast<size_t>(*size));
            return 0;
        }
    }
    *size = std::min<int64_t>(*size, text_buffer_bytes);
    std::memcpy(out, text.data(), static_cast<size_t>(*size));
    return 0;
}

} // namespace

int32_t cxp_device::remote_access(uint32_t address, void* buffer, uint32_t size, bool swap, bool is_read)
{
    if (size == 0)
        return 0;
    const uint32_t payload = discovery_.control_payload_size;
    const uint32_t fitting = payload >= 4 ? (payload - 4) & ~3u : 0;
    const uint32_t piece = std::max(fitting, default_stride);
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = std::min(size - done, piece);
        const int32_t r = is_read ? read_mem(address + done, bytes + done, n, swap)
                                  : write_mem(address + done, bytes + done, n, swap);
        if (r != 0)
            return r;
        done += n;
    }
    return 0;
}

int32_t remote_device_write(card_handle* card, uint32_t address, const void* data, int64_t size, bool no_swap,
                            uint32_t stride)
{
    if (!card || !card_is_open(card))
        return GC_ERR_INVALID_HANDLE;
    if (!card->camera)
        return GC_ERR_IO;
    if (!data || size <= 0)
        return GC_ERR_INVALID_PARAMETER;
    if (stride == 0)
        stride = default_stride;
    cxp::os::ScopedLock lock(card->camera_lock);
    cxp_device* camera = card->camera;
    // The chunking operation writes through a non-const buffer but never changes it.
    auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    const bool swap = !no_swap;
    if (size < stride)
        return camera->remote_access(address, bytes, static_cast<uint32_t>(size), swap, false);
    const int64_t count = size / stride;
    int32_t r = 0;
    for (int64_t i = 0; i < count && r == 0; ++i)
        r = camera->remote_access(address + static_cast<uint32_t>(i * stride), bytes + i * stride, stride, swap, false);
    const auto rest = static_cast<uint32_t>(size % stride);
    if (r == 0 && rest)
        r = camera->remote_access(address + static_cast<uint32_t>(count * stride), bytes + count * stride, rest, swap,
                                  false);
    return r;
}

int32_t remote_device_read_words(card_handle* card, uint32_t address, void* buffer, int64_t size)
{
    if (!card || !card->camera || !buffer)
        return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < size / 4; ++i)
        if (card->camera->remote_access(address + static_cast<uint32_t>(4 * i), out + 4 * i, 4, false, true) != 0)
            return -1;
    return 0;
}

int32_t remote_device_read(card_handle* card, uint32_t address, void* buffer, int64_t* size, bool string_mode,
                           bool no_swap, uint32_t stride)
{
    if (!card || !card_is_open(card) || !card->camera || !buffer || !size || *size <= 0)
        return -1;
    cxp::os::ScopedLock lock(card->camera_lock);
    cxp_device* camera = card->camera;
    auto* out = static_cast<uint8_t*>(buffer);

    if (string_mode)
        return read_text(camera, address, out, size);

    if (*size <= static_cast<int64_t>(single_read_max) && *size >= 4) {
        const int32_t r = camera->remote_access(address, out, static_cast<uint32_t>(*size), !no_swap, true);
        if (r != 0) {
            board_log(BOARD_LOG_ERROR, BOARD_LANG_NEUTRAL, "read %" PRId64 ", iAddress(0x%X): res=%d\n", *size,
                      address, r);
            uint32_t first = 0;
            std::memcpy(&first, out, sizeof first);
            std::printf("read addr(0x%X) error(%d):0x%X\n", address, r, first);
            return -1;
        }
        return 0;
    }
    if (*size < 4) {
        uint8_t word[4] = {};
        if (camera->remote_access(address, word, 4, !no_swap, true) != 0)
            return -1;
        std::memcpy(out, word, static_cast<size_t>(*size));
        return 0;
    }

    if (stride == 0)
        stride = default_stride;
    stride = std::min(stride, piece_buffer_bytes);
    uint8_t piece[piece_buffer_bytes];
    const int64_t count = *size / stride;
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i * stride);
        const int32_t r = camera->remote_access(at, piece, stride, false, true);
        if (r == 0) {
            std::memcpy(out + i * stride, piece, stride);
            continue;
        }
        board_log(BOARD_LOG_ERROR, BOARD_LANG_NEUTRAL, "read index:(%d:%d), stride:%d, res=%d\n",
                  static_cast<int>(count), static_cast<int>(i), static_cast<int>(stride), r);
        if (r == CXP_CTRL_CRC)
            return r;
        return recover_xml_tail(card, at, piece, stride, out + i * stride, i * stride, size, r);
    }

    const auto rest = static_cast<uint32_t>(*size % stride);
    if (rest) {
        const uint32_t at = address + static_cast<uint32_t>(count * stride);
        int32_t r = camera->remote_access(at, piece, rest, false, true);
        if (r != 0 && rest % 4) {
            const int32_t rounded = camera->remote_access(at, piece, (rest + 3) & ~3u, false, true);
            if (rounded == 0) {
                std::memcpy(out + count * stride, piece, rest);
                return 0;
            }
            r = rounded;
        }
        if (r != 0) {
            if (r == CXP_CTRL_CRC)
                return r;
            return recover_xml_tail(card, at, piece, rest, out + count * stride, count * stride, size, r);
        }
        std::memcpy(out + count * stride, piece, rest);
    }
    return 0;
}
