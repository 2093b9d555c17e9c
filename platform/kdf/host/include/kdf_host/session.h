// One client connection of the driver host: decodes the request frames of the byte stream, gives each to the
// driver through the connection's open handle, and encodes the answers (the wire format is in
// cxp_devif/wire.h).
//
// A frame with a bad magic or a length above the caps ends the stream: it gets an error answer and the
// connection closes. A frame that decodes but is wrong (an unknown kind, descriptors where none belong, a
// write with an output) gets an error answer and the stream goes on. Unknown request codes go to the driver,
// which refuses them itself.
#pragma once

#include <kdf/host.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kdf_host {

struct request_frame;

class session {
public:
    // peer_fd: the connection's socket, watched while a request is held by the driver; when the client goes
    // away meanwhile, the handle closes at once (its cleanup ends the held request) and the stream ends.
    session(std::shared_ptr<kdf::open_handle> handle, std::string name, int peer_fd = -1);
    ~session();   // closes descriptors that no request took
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Takes received bytes and the descriptors that arrived with them (the session owns the descriptors from
    // here on), serves every complete request and appends the answers. False when the stream cannot go on.
    bool feed(std::span<const uint8_t> bytes, std::span<const int> fds, std::vector<uint8_t>& answers);

    uint64_t served() const { return served_; }
    uint64_t refused() const { return refused_; }

private:
    bool serve_one(std::vector<uint8_t>& answers, bool& progress);
    void answer(std::vector<uint8_t>& answers, uint32_t code, uint32_t status, uint64_t information,
                std::span<const uint8_t> output, const char* why = nullptr);

    bool run_request(const request_frame& frame, std::span<const uint8_t> input, std::vector<uint8_t>& output,
                     kdf::control_result& result);
    bool peer_gone() const;

    std::shared_ptr<kdf::open_handle> handle_;
    std::string name_;
    int peer_fd_;
    std::vector<uint8_t> buffer_;   // received bytes not yet served
    uint64_t buffer_start_ = 0;     // stream offset of buffer_[0]
    struct passed_fd {
        uint64_t offset;   // stream offset of the first byte that came with it
        int fd;
    };
    std::deque<passed_fd> fds_;
    uint64_t served_ = 0;
    uint64_t refused_ = 0;
};

} // namespace kdf_host
