// The GenApi port of a module's node map: every register access of a node becomes a call of the
// producer's exported port functions on the module's handle.
#pragma once

#include <GenApi/Interfaces.h>
#include <cxp_gentl/gentl.h>

namespace cxp::producer {

class CJxIport : public GenApi::IPort {
public:
    CJxIport(PORT_HANDLE handle, int kind) : handle_(handle), kind_(kind) {}
    ~CJxIport() override = default;

    // Throw std::invalid_argument when the port is closed, the port call fails or moves another size.
    void Read(void* buffer, int64_t address, int64_t length) override;
    void Write(const void* buffer, int64_t address, int64_t length) override;
    GenApi::EAccessMode GetAccessMode() const override { return handle_ ? GenApi::RW : GenApi::NA; }

    PORT_HANDLE handle() const { return handle_; }
    int kind() const { return kind_; }

private:
    PORT_HANDLE handle_;
    int kind_;
};

}  // namespace cxp::producer
