// Device-interface client: the boards' driver as user programs reach it.
//
// The instances of the board interface are the board sockets of the runtime folder (board0, board1, ... under
// CORVANE_CXP_DEVDIR), listed in index order. Opening one connects to the driver host; the connection is one
// handle of the driver (closing it, or the process ending, releases what the handle owns). Requests follow
// DeviceIoControl: input, output and bytes returned; the output buffer comes back also when the request
// fails; a failure leaves its Win32 error as the thread's last error.
//
// Event handles inside request records are eventfd descriptors of this process: the caller names the
// descriptor a request carries, and the client passes it along with the request. The driver
// host writes DMA data into this process's memory through descriptors the client passes when it opens a handle;
// they reach the address space of the process that opened the handle, as it was then, and only where that
// process may write.
//
// Requests on one handle go one at a time (a second thread waits for the first); handles are independent.
//
// A handle asks through memory it shares with the driver host (wire.h); requests that carry a descriptor or that do
// not fit that memory still go on the handle's socket, as every request does where the host refuses the shared
// memory. With CORVANE_CXP_SHARED_REQUESTS=0 in the environment the process started with, every request of the
// handles it opens goes on the socket (open_options: a program or a test may choose for the handles of a backend).
//
// Handles are per process. In a forked child the handles its parent opened answer every request with
// error_invalid_handle and send nothing (the host would run them on the parent's handle); closing one there
// releases only the child's copy (close or close_inherited), and the parent's handle, its DMA and its claims stay
// as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cxp::devif {

using handle = intptr_t;
inline constexpr handle invalid_handle = -1;

// Win32 error values the callers meet and print.
enum : uint32_t {
    error_success = 0,
    error_invalid_function = 1,
    error_file_not_found = 2,
    error_too_many_open_files = 4,
    error_access_denied = 5,
    error_invalid_handle = 6,
    error_not_enough_memory = 8,
    error_bad_command = 22,
    error_gen_failure = 31,
    error_invalid_parameter = 87,
    error_broken_pipe = 109,
    error_insufficient_buffer = 122,
    error_busy = 170,
    error_no_more_items = 259,
    error_mr_mid_not_found = 317,
    error_operation_aborted = 995,
    error_noaccess = 998,
    error_not_found = 1168,
    error_no_system_resources = 1450,
    error_timeout = 1460,
};

uint32_t last_error();
void set_last_error(uint32_t error);
// The Win32 error an NT status becomes (error_mr_mid_not_found for a status without one).
uint32_t win32_error_from_status(uint32_t status);

// Interface instances in index order (full paths). False when the list cannot be built (last error set); an
// absent runtime folder is an empty list.
bool list_interfaces(std::vector<std::string>& paths);
// Opens an instance (close-on-exec). invalid_handle and the last error on failure.
handle open_interface(const std::string& path);
// One synchronous device-control request. returned (optional) gets the bytes the driver reports. event_fd >= 0:
// an eventfd descriptor of this process travels with the request; the request's record names the event by that
// number (the caller knows which requests carry one; this client reads no request records).
bool control(handle h, uint32_t code, const void* input, uint32_t input_length, void* output, uint32_t output_length,
             uint32_t* returned, int event_fd = -1);
// One write request (the FPGA image download).
bool write(handle h, const void* data, uint32_t length, uint32_t* written);
// Shares a memory file of this process with the driver for DMA on this handle: memfd (open for reading and
// writing, sealed against shrinking) is mapped by this process at address for length bytes from the file's
// start, both page-aligned. DMA into that range then lands in the file directly. The descriptor stays the
// caller's. The region goes back with unshare_memory or when the handle closes.
bool share_memory(handle h, int memfd, const void* address, uint64_t length);
bool unshare_memory(handle h, const void* address, uint64_t length);
bool close(handle h);
// Closes this process's copies of every handle that a parent opened before it forked this process (nothing reaches
// the driver host; see above). Handles this process opened stay open.
void close_inherited();

// ---------------------------------------------------------------------------------------------------------------
// Transports. The default backend reaches the driver host through the runtime folder; tests may install one that
// serves the same requests inside the process.
struct result {
    uint32_t status;
    uint64_t information;
};

class connection {
public:
    connection();
    virtual ~connection() = default;
    // True in a forked child of the process that made the connection: the child's copy of it.
    bool inherited() const;
    // event_fd >= 0: the descriptor the request records know as event_handle travels with the request.
    virtual result control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, int event_fd,
                           uint64_t event_handle) = 0;
    virtual result write(std::span<const uint8_t> data) = 0;
    // Shared DMA memory (see share_memory); a transport without it refuses.
    virtual result share(int, uint64_t, uint64_t) { return {0xC0000010, 0}; }   // STATUS_INVALID_DEVICE_REQUEST
    virtual result unshare(uint64_t, uint64_t) { return {0xC0000010, 0}; }
    // In a forked child (inherited()): closes the child's copies of the descriptors the connection holds. A request
    // of a thread that runs only in the parent may still hold the connection in the child, so that it is never
    // destroyed there; close_inherited calls this first.
    virtual void close_inherited_copy() {}

private:
    int opener_;   // the process that made the connection
};

class backend {
public:
    virtual ~backend() = default;
    virtual bool list(std::vector<std::string>& paths, uint32_t& error) = 0;
    virtual std::unique_ptr<connection> open(const std::string& path, uint32_t& error) = 0;
};

// Installs a backend (nullptr: the runtime folder's sockets again) and returns the previous one. Handles opened
// before keep their connections.
std::shared_ptr<backend> set_backend(std::shared_ptr<backend> b);

// Where the socket transport finds the boards and how it asks.
struct open_options {
    bool shared_requests = true;   // through memory shared with the host, where the host takes it
    std::string folder;            // the board sockets' folder; empty: this process's runtime folder
};
// The options of this process's environment, read once (the first time a connection is opened or this is asked):
// no shared requests with CORVANE_CXP_SHARED_REQUESTS=0.
const open_options& environment_options();

// The board sockets of options.folder (or of the runtime folder), opened with the given options; the default
// backend is this with environment_options().
std::shared_ptr<backend> folder_backend(const open_options& options);

// The socket transport over a connected stream socket (takes the descriptor). Attaches this process's memory
// (its own /proc/self/mem and memory map, see wire.h) so that the peer can write its buffers; nullptr when the
// stream broke meanwhile or the host refused the connection, with the status why in *refusal (when given):
// status_pipe_broken, status_too_many_opened_files for a process that holds as many connections as the host
// gives one, status_insufficient_resources when the host had no descriptors left for this process's memory.
std::unique_ptr<connection> socket_connection(int fd, uint32_t* refusal = nullptr,
                                              const open_options& options = environment_options());

} // namespace cxp::devif
