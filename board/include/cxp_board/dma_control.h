// DMA and interrupt control of a card handle: the user-interrupt registration that lets acknowledgement waits
// sleep, and the stream calls of the data-stream module (parameters, start, stop, re-arm, completion status).
// The DMA channel of a card handle is its port index; the driver ties a started channel to the handle.
#pragma once

#include <cxp_board/card_handle.h>
#include <cxp_os/event.h>

#include <cstdint>

// The driver's event slot of a camera connection (master link x 4) and the event registered in it.
class cxp_interrupt {
public:
    cxp_interrupt(card_handle* card, uint32_t slot) : card_(card), slot_(slot) {}
    virtual ~cxp_interrupt();
    cxp_interrupt(const cxp_interrupt&) = delete;
    cxp_interrupt& operator=(const cxp_interrupt&) = delete;

    // -1 when already registered or refused by the driver; 0.
    int32_t open();
    // 0 when not registered or released; -1 when the driver refused the release.
    int32_t close();
    // The registered event, null when none.
    cxp::os::Event* event() { return event_.valid() ? &event_ : nullptr; }
    uint32_t slot() const { return slot_; }

private:
    card_handle* card_;
    uint32_t slot_;
    cxp::os::Event event_;
};

struct ds_param {
    uint32_t ds_stream0_id = 0;
    uint32_t ds_stream1_id = 255;
    uint32_t xsize = 4096;              // line width in pixels
    uint32_t ysize = 3072;              // lines per frame
    uint32_t ddr_line_size = 4096;      // bytes of a line in board memory
    uint32_t dma_line_size = 4096;      // bytes of a line written to host memory
    uint32_t dma_stride_size = 4096;    // line pitch in host memory
    uint32_t tap_format = 0;            // 65: two-pass line layout
};

class cxp_data_stream {
public:
    explicit cxp_data_stream(card_handle* card) : card_(card) {}
    virtual ~cxp_data_stream() = default;

    // Copies the parameters; outside the two-pass layout the second stream id becomes 255.
    void set_param(const ds_param& param);
    const ds_param& param() const { return param_; }
    // Writes the channel window and sends the DMA parameters. 0, or -1 when the driver refuses them.
    int32_t apply();

private:
    card_handle* card_;
    ds_param param_;
};

// Every live data stream stands in a process-wide list. -11 when the allocation fails.
int32_t create_data_stream(cxp_data_stream** stream, card_handle* card);
// Removes the stream from the list and destroys it; a stream not in the list is left alone. 0.
int32_t destroy_data_stream(cxp_data_stream* stream);

// -1 for a missing or closed card handle or a refused request; -11 when no stream can be made; 0.
int32_t dma_set_param(card_handle* card, const ds_param* param);
// Starts the card's channel on the buffers (none armed) and the board's trigger generator when the port asks
// for it. -1 for missing arguments, -4 when the driver refuses the start (the channel is stopped again); 0.
int32_t dma_start(card_handle* card, const uint64_t* addresses, uint32_t count, uint32_t buffer_size);
// -1 for a missing or closed card handle or a refused stop; 0. Stopping signals the frame event.
int32_t dma_stop(card_handle* card);
// Re-arms one buffer: -1 without a card handle, -2 when it is closed, -3 when refused; 0.
int32_t dma_add_buf(card_handle* card, uint32_t buffer_index);
// The last completed buffer and the completed count. -1 for a missing or closed card handle, a missing index,
// or a failed request (also before the first completed buffer); 0.
int32_t dma_get_buf(card_handle* card, uint32_t* last_index, uint32_t* count);
