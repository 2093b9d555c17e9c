// DMA and interrupt control of a card handle.
#include <cxp_board/board_log.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

// ---- interrupt registration ----

cxp_interrupt::~cxp_interrupt()
{
    if (card_ && card_->ack_event == &event_)
        card_->ack_event = nullptr;
    close();
}

int32_t cxp_interrupt::open()
{
    if (event_.valid())
        return -1;
    return ioctl_register_event(card_, slot_, &event_) ? 0 : -1;
}

int32_t cxp_interrupt::close()
{
    if (!event_.valid())
        return 0;
    const bool ok = ioctl_unregister_event(card_, slot_, &event_);
    event_ = cxp::os::Event();
    return ok ? 0 : -1;
}

// ---- data streams ----

namespace {

std::mutex g_streams_mutex;
std::vector<cxp_data_stream*> g_streams;

} // namespace

void cxp_data_stream::set_param(const ds_param& param)
{
    param_ = param;
    if (param_.tap_format != cxp_driver::PCIE_TAP_FORMAT_TWO_SIDED)
        param_.ds_stream1_id = 255;
}

int32_t cxp_data_stream::apply()
{
    write_card_reg(card_, cxp_reg::ch_port, card_->port_index);
    write_card_reg(card_, cxp_reg::ch_frame_size, param_.ddr_line_size * param_.ysize);
    write_card_reg(card_, cxp_reg::ch_lines, param_.ysize);
    write_card_reg(card_, cxp_reg::ch_stream0_id, param_.ds_stream0_id);
    write_card_reg(card_, cxp_reg::ch_stream1_id, param_.ds_stream1_id);
    return ioctl_dma_set_param(card_, param_.xsize, param_.ysize, param_.dma_line_size, param_.dma_stride_size,
                               param_.tap_format)
               ? 0
               : -1;
}

int32_t create_data_stream(cxp_data_stream** stream, card_handle* card)
{
    if (!stream)
        return -1;
    *stream = nullptr;
    try {
        auto* created = new cxp_data_stream(card);
        std::lock_guard lock(g_streams_mutex);
        try {
            g_streams.push_back(created);
        } catch (...) {
            delete created;
            throw;
        }
        *stream = created;
    } catch (const std::bad_alloc&) {
        return -11;
    }
    return 0;
}

int32_t destroy_data_stream(cxp_data_stream* stream)
{
    std::lock_guard lock(g_streams_mutex);
    auto it = std::find(g_streams.begin(), g_streams.end(), stream);
    if (it != g_streams.end()) {
        g_streams.erase(it);
        delete stream;
    }
    return 0;
}

// ---- calls of the data-stream module ----

int32_t dma_set_param(card_handle* card, const ds_param* param)
{
    if (!card_is_open(card) || !param)
        return -1;
    cxp_data_stream* stream = nullptr;
    const int32_t created = create_data_stream(&stream, card);
    if (created != 0)
        return created;
    stream->set_param(*param);
    // A refused request is reported: the caller must not start a stream on parameters the driver never took.
    const int32_t applied = stream->apply();
    destroy_data_stream(stream);
    return applied;
}

int32_t dma_start(card_handle* card, const uint64_t* addresses, uint32_t count, uint32_t buffer_size)
{
    if (!card_is_open(card) || !addresses || count == 0 || buffer_size == 0)
        return -1;
    if (!ioctl_dma_start(card, addresses, count, buffer_size, 0)) {
        board_log(BOARD_LOG_ERROR, BOARD_LANG_CN, "无法启动PCIe DMA!\n");
        board_log(BOARD_LOG_ERROR, BOARD_LANG_EN, "Can't start PCIe DMA!\n");
        ioctl_dma_stop(card);
        return -4;
    }
    card->dma_started = true;
    if (card->trigger_fps == 0)
        card->trigger_fps = 60;
    if (read_card_reg(card, cxp_reg::trig_mode) != 1)
        return 0;
    if (read_card_reg(card, cxp_reg::trig_period) == 0)
        write_card_reg(card, cxp_reg::trig_period, 1000000 / card->trigger_fps);
    if (read_card_reg(card, cxp_reg::trig_width) == 0)
        write_card_reg(card, cxp_reg::trig_width, 125000);
    if (read_card_reg(card, cxp_reg::trig_count) != 0)
        return 0;
    write_card_reg(card, cxp_reg::trig_start, 1);
    return 0;
}

int32_t dma_stop(card_handle* card)
{
    if (!card_is_open(card))
        return -1;
    card->trigger_fps = 0;
    card->dma_started = false;
    return ioctl_dma_stop(card) ? 0 : -1;
}

int32_t dma_add_buf(card_handle* card, uint32_t buffer_index)
{
    if (!card)
        return -1;
    if (!card_is_open(card))
        return -2;
    return ioctl_dma_add_buf(card, buffer_index) ? 0 : -3;
}

int32_t dma_get_buf(card_handle* card, uint32_t* last_index, uint32_t* count)
{
    if (!card_is_open(card) || !last_index)
        return -1;
    uint32_t index = 0, done = 0;
    if (!ioctl_dma_get_buf(card, &index, &done))
        return -1;
    *last_index = index;
    if (count)
        *count = done;
    return 0;
}
