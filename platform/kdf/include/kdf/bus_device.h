// The bus-facing half of a device as the framework drives it: the PCI function's identity, its register window
// (BAR0), its configuration space, and the two ways it reaches the host (bus-master DMA into host memory and a
// level-triggered interrupt line). A board implements bus_device; the framework implements dma_target and
// interrupt_sink and attaches them while the device is started.
//
// Threading: every method may be called from any thread. A device never holds one of its own locks while it
// calls the interrupt sink or the DMA target, so the sink may call read32/write32 from inside its callback.
// Self-contained: no dependency beyond the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kdf {

// Host memory as the device's DMA engine sees it. Bus addresses are handed out by the host's DMA adapter.
class dma_target {
public:
    virtual ~dma_target() = default;
    // Copies len bytes to / from a bus address range. False when any part of the range is not mapped.
    virtual bool dma_write(uint64_t bus_address, const void* data, std::size_t len) = 0;
    virtual bool dma_read(uint64_t bus_address, void* data, std::size_t len) = 0;

    // Writes are posted, as on the bus: a write may be taken now and land later (a client's memory that may hold it
    // up takes it on a thread of that client's own), in the order it was made. dma_write_kept is dma_write for data
    // that stays valid as long as keep (a posted write then needs no copy of it). after_writes runs done once every
    // write this thread made since its last call has landed: at once, on this thread, when none is outstanding,
    // else later on another thread; landed is false when one of them failed. A device reports a transfer's end
    // (its completion, its interrupt) only from done, so that nobody sees the end before the data.
    virtual bool dma_write_kept(uint64_t bus_address, const void* data, std::size_t len,
                                const std::shared_ptr<const void>& keep)
    {
        (void)keep;
        return dma_write(bus_address, data, len);
    }
    virtual void after_writes(std::function<void(bool landed)> done) { done(true); }
};

// The device's level-triggered interrupt line.
class interrupt_sink {
public:
    virtual ~interrupt_sink() = default;
    // Called on every change of the line's level (asserted = some enabled status bit is set).
    virtual void interrupt_line(bool asserted) = 0;
};

struct bus_identity {
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    std::string hardware_id;           // e.g. "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01"
    uint8_t bus = 0, device = 0, function = 0;
    uint32_t bar0_length = 0;          // bytes
};

class bus_device {
public:
    virtual ~bus_device() = default;

    virtual const bus_identity& identity() const = 0;

    // BAR0, 32-bit accesses at 4-byte aligned byte offsets below bar0_length. Reads may have side effects;
    // writes may be strobes. Out-of-window reads return 0xFFFFFFFF.
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;

    // PCI configuration space (4 KiB), 32-bit accesses.
    virtual uint32_t config_read32(uint32_t offset) = 0;
    virtual void config_write32(uint32_t offset, uint32_t value) = 0;

    // Connects the host side; nullptr detaches. Returns once no callback into the old objects is running.
    virtual void attach(dma_target* dma, interrupt_sink* irq) = 0;
};

} // namespace kdf
