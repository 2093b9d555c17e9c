// Memory whose protection two threads change back and forth without pause, for the isolation test programs.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <sys/mman.h>

// Maps that much memory (its pages made at once) and changes its protection for ever on two threads (each change
// holds the address space's lock for writing). False, with why, when the memory cannot be mapped.
inline bool start_churn(size_t mib, std::string& why)
{
    const size_t size = mib << 20;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
        why = std::string("mmap of the churned memory (") + std::strerror(errno) + ")";
        return false;
    }
    for (int t = 0; t < 2; ++t)
        std::thread([p, size] {
            for (;;) {
                ::mprotect(p, size, PROT_READ);
                ::mprotect(p, size, PROT_READ | PROT_WRITE);
            }
        }).detach();
    return true;
}
