// Time to program and verify a boot image through the driver, and the driver requests it takes, against the
// round trip of one register read (the named reference: every flash step is register requests); once with every
// request on the socket and once on the shared request path (the default), each on a fresh board.
//
//   fw_boot_image_bench [MiB=1] [host|inprocess]
//
// host: a driver host program on a private runtime folder (what fw_manager meets); inprocess: the same driver
// and board served inside this process behind the same client.
#include <fw_flash/boot_info.h>
#include <fw_flash/flash_log.h>
#include <fw_flash/spi_flash.h>
#include <fw_manager/firmware_manage.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_os/system_root.h>
#include <cxp_sim/board_factory.h>
#include <cxp_sim/firmware_gen.h>
#include <host_process.h>
#include <request_path.h>
#include <kdf_host/inprocess.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint64_t> g_requests{0};

int counting_write(void* context, uint32_t reg, uint32_t value)
{
    ++g_requests;
    write_card_reg(static_cast<card_handle*>(context), reg, value);
    return 0;
}

int counting_read(void* context, uint32_t reg, uint32_t* value)
{
    ++g_requests;
    *value = read_card_reg(static_cast<card_handle*>(context), reg);
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct job_figures {
    int rc = -1;
    double seconds = 0;
    uint64_t requests = 0;
    double per_request = 0;   // the reference: one register read
};

// Programs and verifies the image on a board of its own (a fresh flash), with every connection's requests on the
// given path; the board's firmware comes from the tree under sysroot.
job_figures run_job(const std::string& profile, const std::string& path, bool in_process,
                    const std::filesystem::path& state, host_testing::request_path requests,
                    const std::filesystem::path& sysroot)
{
    job_figures f;
    std::unique_ptr<host_testing::host_process> host;
    std::unique_ptr<host_testing::scoped_request_path> on;
    std::shared_ptr<cxp::devif::backend> previous;
    std::unique_ptr<cxp::os::scoped_system_root> root;
    if (in_process) {
        root = std::make_unique<cxp::os::scoped_system_root>(sysroot.string());
        std::filesystem::create_directories(state);
        std::vector<std::unique_ptr<cxp_sim::board>> boards;
        boards.push_back(cxp_sim::board_from_profile_text(profile, "bench", {state}));
        previous = cxp::devif::set_backend(std::make_shared<kdf_host::inprocess_boards>(std::move(boards)));
    } else {
        host = std::make_unique<host_testing::host_process>(
            std::vector<std::string>{profile}, host_testing::host_process::preparation{}, host_testing::program_limits{},
            host_testing::environment_entries{{"CORVANE_CXP_SYSROOT", sysroot.string()}});
        if (!host->ready()) {
            std::fprintf(stderr, "driver host did not start:\n%s\n", host->log().c_str());
            return f;
        }
        on = std::make_unique<host_testing::scoped_request_path>(requests, host->dir());
    }
    card_handle card;
    if (!pcie_open(&card, 0)) {
        std::fprintf(stderr, "board did not open\n");
        if (in_process)
            cxp::devif::set_backend(previous);
        return f;
    }

    // Reference: one register read, the unit every flash step is made of.
    constexpr int REFERENCE_READS = 20000;
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < REFERENCE_READS; ++i)
        read_card_reg(&card, 0x10);
    f.per_request = seconds_since(t) / REFERENCE_READS;

    // The job's progress lines go to standard output on every page: keep them out of the figures.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    log_set_sink([](const char*, std::size_t) {});
    spi_set_reg_hooks(counting_write, counting_read);
    g_requests = 0;
    boot_info_pair pair;
    t = std::chrono::steady_clock::now();
    f.rc = write_boot_firmware(pair, &card, path);
    f.seconds = seconds_since(t);
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(null_fd);
    ::close(saved_stdout);
    f.requests = g_requests.load();
    pcie_close(&card);
    if (in_process)
        cxp::devif::set_backend(previous);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned mib = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1;
    const bool in_process = argc > 2 && std::strcmp(argv[2], "inprocess") == 0;
    if (mib == 0 || mib > 62) {
        std::fprintf(stderr, "image size in MiB: 1 to 62\n");
        return 2;
    }
    cxp::test::temp_folder folder;
    // The board starts from a firmware tree of its own.
    cxp_sim::tree_spec tree;
    tree.sysroot = folder.path() / "sysroot";
    cxp_sim::write_firmware_tree(tree);
    // The flash file lives in the boards' state folder (a folder of each run's own in process, the host's runtime
    // folder).
    const std::string profile =
        R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 1, "port_version": 1,
"devices": {"flash": {"file": "flash.bin"}}})";
    std::vector<uint8_t> image(std::size_t{mib} << 20);
    uint32_t x = 12345;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const std::string path = (folder.path() / "cxp6_tp1.bin").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::fclose(f);

    const host_testing::request_path paths[] = {host_testing::request_path::stream, host_testing::request_path::shared};
    job_figures figures[2];
    for (int i = 0; i < 2; ++i) {
        figures[i] = run_job(profile, path, in_process, folder.path() / ("state" + std::to_string(i)), paths[i],
                             tree.sysroot);
        const job_figures& j = figures[i];
        std::printf("boot image %u MiB through the %s, %s: result %d\n", mib,
                    in_process ? "in-process driver" : "driver host", host_testing::name_of(paths[i]), j.rc);
        std::printf("  program + verify: %.2f s, %llu driver requests (%.1f per KiB), %.2f us per request\n", j.seconds,
                    static_cast<unsigned long long>(j.requests), static_cast<double>(j.requests) / (image.size() / 1024.0),
                    j.requests ? j.seconds / static_cast<double>(j.requests) * 1e6 : 0.0);
        std::printf("  reference (one register read): %.2f us; job / (requests x reference) = %.2f\n",
                    j.per_request * 1e6, j.requests ? j.seconds / (static_cast<double>(j.requests) * j.per_request) : 0.0);
        if (j.rc != 0)
            return 1;
    }
    std::printf("shared requests against the socket alone: program + verify %.2fx faster (target: at least 3x)\n",
                figures[0].seconds / figures[1].seconds);
    return 0;
}
