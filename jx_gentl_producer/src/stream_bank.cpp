// The data-stream port (kind 4) that the device serves for its stream's node map: read-only registers.
#include "data_stream.h"
#include "device.h"
#include "module_port.h"

namespace cxp::producer {
namespace {

// Data-stream port registers 0x4eRRRRffffSSSS.
constexpr uint64_t stream_reg(uint64_t r, uint64_t sub = kSubValue) {
    return port_address(kModuleDataStream, r, kGroupPlain, sub);
}
// Sub-address at which the stream ID's size is read; the text itself answers at the default
// sub-address.
constexpr uint64_t kSubSize = 0x0081;

// An 8-byte information value of the device's open stream.
int32_t answer_stream_info(CGentlDataStream* stream, int32_t cmd, void* buffer, size_t* size) {
    // A port read can arrive before the device has a stream, so a missing one is answered with
    // -1002 instead of being called.
    if (!stream) return GC_ERR_NOT_INITIALIZED;
    if (*size < sizeof(uint64_t)) {
        *size = sizeof(uint64_t);
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    // DSGetInfo refuses a value buffer without a type pointer, so one is passed although a
    // register read has no use for the type.
    int type = 0;
    return stream->DSGetInfo(cmd, &type, buffer, size);
}

}  // namespace

CGentlDataStream* CGentlDevice::first_stream() const {
    return streams.empty() ? nullptr : static_cast<CGentlDataStream*>(streams[0].object);
}

BankTable<CGentlDevice> CGentlDevice::stream_bank() {
    using D = CGentlDevice;
    using Buffer = void*;
    // The table is static because the returned BankTable keeps just a pointer to the rows. Null
    // write entries make write_bank answer -1015, and the width of 0 is not used by reads.
    static const BankRow<D> rows[] = {
        {stream_reg(0x00), 0, [](D& d, Buffer b, size_t* s) { return d.LoadProducerXml(kStreamArchive, b, s); }, nullptr},
        text_row<D>(stream_reg(0x01), stream_reg(0x01, kSubSize), [](D& d, std::string* t) { return d.stream_id_text(t); }),
        {stream_reg(0x02), 0,
         [](D& d, Buffer b, size_t* s) { return answer_stream_info(d.first_stream(), STREAM_INFO_NUM_ANNOUNCED, b, s); },
         nullptr},
        {stream_reg(0x03), 0,
         [](D& d, Buffer b, size_t* s) { return answer_stream_info(d.first_stream(), STREAM_INFO_BUF_ANNOUNCE_MIN, b, s); },
         nullptr},
    };
    return rows;
}

int32_t CGentlDevice::read_stream_register(uint64_t address, void* buffer, size_t* size) {
    // No shift is passed, which suits this table because none of its rows is marked selected.
    if (auto s = read_bank({stream_bank()}, *this, address, buffer, size)) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

}  // namespace cxp::producer
