// How long reading a large camera XML takes through a driver host process, and how many driver requests it
// needs per kilobyte. The camera serves a generated 200 KB XML file; the reads go through the card handle's
// camera memory access exactly as the producer makes them (URL address, URL text, then the file). Every request
// the device-interface client sends is counted by a transport wrapped around the runtime folder's sockets. The reads
// run once with every request on the socket and once on the shared request path (the default), chosen by the
// options of the backend.
// Reference: copying the same bytes with memcpy.
#include <cxp_board/camera_memory.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_control.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <cxp_devif/devif.h>
#include <forwarding_backend.h>
#include <host_process.h>
#include <request_path.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace devif = cxp::devif;
using clock_type = std::chrono::steady_clock;

namespace {

// A GenICam description of about `bytes` bytes: integer registers under one category.
std::string generated_xml(size_t bytes)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<RegisterDescription ModelName=\"BenchCam\" VendorName=\"Corvane\" StandardNameSpace=\"None\" "
                      "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" "
                      "MinorVersion=\"0\" SubMinorVersion=\"0\" ToolTip=\"bench\" ProductGuid=\"0\" VersionGuid=\"0\" "
                      "xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n"
                      "  <Category Name=\"Root\" NameSpace=\"Standard\"><pFeature>BenchRegisters</pFeature></Category>\n";
    const std::string tail = "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n</RegisterDescription>\n";
    for (unsigned i = 0; xml.size() + tail.size() + 200 < bytes; ++i) {
        char node[256];
        std::snprintf(node, sizeof node,
                      "  <IntReg Name=\"BenchRegister%05u\"><Address>0x%08X</Address><Length>4</Length>"
                      "<AccessMode>RO</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign>"
                      "<Endianess>BigEndian</Endianess></IntReg>\n",
                      i, 0x100000 + 4 * i);
        xml += node;
    }
    xml.append(bytes - tail.size() - xml.size(), ' ');
    return xml + tail;
}

struct url_parts {
    uint32_t address = 0;
    int64_t size = 0;
};

bool read_url(card_handle& card, url_parts& parts)
{
    uint32_t url_address = 0;
    int64_t size = 4;
    if (remote_device_read(&card, 0x18, &url_address, &size, false, false, 128) != 0)
        return false;
    char url[129] = {};
    size = 128;
    if (remote_device_read(&card, url_address, url, &size, true, true, 128) != 0)
        return false;
    const std::string text(url, static_cast<size_t>(size));
    const auto first = text.find(';');
    const auto second = first == std::string::npos ? first : text.find(';', first + 1);
    if (second == std::string::npos)
        return false;
    parts.address = static_cast<uint32_t>(std::strtoul(text.c_str() + first + 1, nullptr, 16));
    parts.size = static_cast<int64_t>(std::strtoul(text.c_str() + second + 1, nullptr, 16));
    return true;
}

class bench_device : public cxp_device {
public:
    using cxp_device::cxp_device;
    void set_payload(uint32_t bytes) { discovery_.control_payload_size = bytes; }
};

// Milliseconds per read for each stride (the mean of three reads), with the connection's requests on the given
// path; empty when a step failed.
struct stride_figures {
    uint32_t stride;
    double mean_ms, best_ms;
    uint64_t requests;
};

std::vector<stride_figures> read_with(host_testing::request_path path, const std::filesystem::path& folder,
                                      const std::string& xml)
{
    constexpr uint32_t link = 0, packet_size = 1024;
    // Every request goes through a counting transport over the connections to the host of folder on the path.
    auto counting = std::make_shared<host_testing::counting_backend>(
        devif::folder_backend(host_testing::options_of(path, folder)));
    host_testing::counting_backend& counter = *counting;
    struct scoped_backend {
        std::shared_ptr<devif::backend> previous;
        ~scoped_backend() { devif::set_backend(std::move(previous)); }
    } on{devif::set_backend(std::move(counting))};
    card_handle card;
    if (!pcie_open(&card, 0)) {
        std::fprintf(stderr, "board 0 does not open\n");
        return {};
    }
    reset_links(&card, 1u << link, 0x38, 10);
    bench_device device(&card, 4, 1u << link);
    device.tx.card = device.rx.card = &card;
    device.tx.link = device.rx.link = link;
    device.tx.tagged = 1;
    device.set_payload(packet_size - 28);
    cxp_interrupt irq(&card, link * 4);
    if (irq.open() == 0)
        card.ack_event = irq.event();
    card.camera = &device;
    std::vector<stride_figures> figures;
    url_parts url;
    if (!read_url(card, url) || url.size != static_cast<int64_t>(xml.size())) {
        std::fprintf(stderr, "the camera's URL does not name the generated file\n");
    } else {
        std::printf("camera XML: %zu bytes through a driver host process, %s, acknowledge event %s\n", xml.size(),
                    host_testing::name_of(path), card.ack_event ? "on" : "off");
        for (const uint32_t stride : {100u, 128u, 512u}) {
            std::vector<uint8_t> buffer(xml.size());
            const int reads = 3;
            stride_figures f{stride, 0, 1e300, 0};
            for (int i = 0; i < reads; ++i) {
                int64_t size = url.size;
                const uint64_t r0 = counter.requests;
                const auto t0 = clock_type::now();
                const int32_t r = remote_device_read(&card, url.address, buffer.data(), &size, false, true, stride);
                const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
                f.requests = counter.requests - r0;
                if (r != 0 || size != url.size || std::memcmp(buffer.data(), xml.data(), xml.size()) != 0) {
                    std::fprintf(stderr, "read with stride %u failed: %d\n", stride, r);
                    figures.clear();
                    break;
                }
                f.best_ms = std::min(f.best_ms, ms);
                f.mean_ms += ms / reads;
            }
            if (f.requests == 0)
                break;
            figures.push_back(f);
        }
    }
    card.camera = nullptr;
    card.ack_event = nullptr;
    irq.close();
    pcie_close(&card);
    return figures;
}

} // namespace

int main()
{
    constexpr size_t xml_bytes = 200 * 1024;
    constexpr uint32_t link = 0, packet_size = 1024;
    const std::string xml = generated_xml(xml_bytes);
    char profile[768];
    std::snprintf(profile, sizeof profile,
                  R"({"device_id": "0x81", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1},
"cameras": [{"links": [%u], "control_packet_size_max": %u, "xml_file": "bench_camera.xml"}]})",
                  link, packet_size);
    host_testing::host_process host({profile}, [&](const std::filesystem::path& profile_dir, const std::filesystem::path&) {
        std::ofstream(profile_dir / "bench_camera.xml") << xml;
    });
    if (!host.ready()) {
        std::fprintf(stderr, "driver host did not start:\n%s\n", host.log().c_str());
        return 1;
    }
    // Reference: the same bytes copied in memory.
    std::vector<char> copy(xml.size());
    const int copies = 2000;
    const auto c0 = clock_type::now();
    for (int i = 0; i < copies; ++i) {
        std::memcpy(copy.data(), xml.data(), xml.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    const double memcpy_ms = std::chrono::duration<double, std::milli>(clock_type::now() - c0).count() / copies;

    const host_testing::request_path order[] = {host_testing::request_path::stream, host_testing::request_path::shared};
    std::vector<stride_figures> figures[2];
    for (int p = 0; p < 2; ++p) {
        figures[p] = read_with(order[p], host.dir(), xml);
        if (figures[p].empty())
            return 1;
        for (const stride_figures& f : figures[p]) {
            const double kib = static_cast<double>(xml.size()) / 1024.0;
            std::printf("  stride %3u: %8.1f ms per read (best %8.1f), %7.0f KB/s, %llu driver requests per read = "
                        "%.1f per KB (%.1f us each); memcpy of the same bytes %.4f ms, ratio %.0fx\n",
                        f.stride, f.mean_ms, f.best_ms, kib / (f.mean_ms / 1000.0),
                        static_cast<unsigned long long>(f.requests), static_cast<double>(f.requests) / kib,
                        1000.0 * f.mean_ms / static_cast<double>(f.requests), memcpy_ms, f.mean_ms / memcpy_ms);
        }
    }
    std::printf("shared requests against the socket alone (target: at least 3x faster):");
    for (size_t i = 0; i < figures[0].size() && i < figures[1].size(); ++i)
        std::printf(" stride %u %.2fx%s", figures[0][i].stride, figures[0][i].mean_ms / figures[1][i].mean_ms,
                    i + 1 < figures[0].size() ? "," : "\n");
    return 0;
}
