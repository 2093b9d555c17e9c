/*
 * Makes one port call per access, with no splitting or retry, and turns a failed status into an
 * exception, which GenApi passes on to whoever touched the node.
 */
#include "jx_iport.h"

#include <stdexcept>

namespace cxp::producer {

void CJxIport::Read(void* buffer, int64_t address, int64_t length) {
    if (!handle_) throw std::invalid_argument("Read port is closed");
    // Holds the requested byte count going in and the moved count coming out, hence the second
    // check after success.
    size_t size = static_cast<size_t>(length);
    if (GCReadPort(handle_, static_cast<uint64_t>(address), buffer, &size) != GC_ERR_SUCCESS)
        throw std::invalid_argument("CPort::Read() error");
    if (size != static_cast<size_t>(length)) throw std::invalid_argument("Read size error");
}

void CJxIport::Write(const void* buffer, int64_t address, int64_t length) {
    if (!handle_) throw std::invalid_argument("Write port is closed");
    size_t size = static_cast<size_t>(length);
    if (GCWritePort(handle_, static_cast<uint64_t>(address), buffer, &size) != GC_ERR_SUCCESS)
        throw std::invalid_argument("CPort::Write() error");
    if (size != static_cast<size_t>(length)) throw std::invalid_argument("Write size error");
}

}  // namespace cxp::producer
