// A consumer process that acquires from the first camera of the boards its driver host serves until it is
// killed: it prints "frames N" after every 5 frames it received, so that a test knows it is acquiring.
#include "gentl_consumer.h"

#include <cstdio>
#include <memory>
#include <vector>

using namespace gentl_consumer;

int main() {
    Producer p;
    const std::string failure = p.load();
    if (!failure.empty()) {
        std::printf("load failed: %s\n", failure.c_str());
        return 3;
    }
    if (p.GCInitLib() != GC_ERR_SUCCESS) return 4;
    TL_HANDLE system = nullptr;
    std::vector<IF_HANDLE> interfaces;
    std::vector<Camera> cameras;
    if (open_all(p, &system, &interfaces, &cameras, {3, 0}) != GC_ERR_SUCCESS || cameras.empty()) return 5;
    const Camera& c = cameras.front();
    const uint64_t payload = stream_number(p, c.stream, STREAM_INFO_PAYLOAD_SIZE);
    if (payload == 0) return 6;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
    for (int i = 0; i < 4; ++i) {
        memory.push_back(std::make_unique<std::vector<uint8_t>>(payload));
        BUFFER_HANDLE handle = nullptr;
        if (p.DSAnnounceBuffer(c.stream, memory.back()->data(), payload, nullptr, &handle) != GC_ERR_SUCCESS ||
            p.DSQueueBuffer(c.stream, handle) != GC_ERR_SUCCESS)
            return 7;
    }
    EVENT_HANDLE event = nullptr;
    if (p.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, &event) != GC_ERR_SUCCESS) return 8;
    if (start_acquisition(p, c) != GC_ERR_SUCCESS) return 9;
    for (uint64_t frames = 1;; ++frames) {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (p.EventGetData(event, &data, &size, 10000) != GC_ERR_SUCCESS) return 10;
        if (p.DSQueueBuffer(c.stream, data.BufferHandle) != GC_ERR_SUCCESS) return 11;
        if (frames % 5 == 0) {
            std::printf("frames %llu\n", static_cast<unsigned long long>(frames));
            std::fflush(stdout);
        }
    }
}
