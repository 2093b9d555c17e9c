// A program for the process tests:
//   cxp_os_test_helper exit CODE          ends with that exit code
//   cxp_os_test_helper write FILE ARG...  writes each argument on its own line to FILE, ends with 0
//   cxp_os_test_helper pause              waits for a signal (at most five minutes)
//   cxp_os_test_helper sysroot FILE       writes the system root to FILE, then again after its environment names
//                                         another one, ends with 0
#include <cxp_os/system_root.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
        return std::atoi(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) {
        std::FILE* f = std::fopen(argv[2], "w");
        if (f == nullptr) {
            return 2;
        }
        for (int i = 3; i < argc; ++i) {
            std::fprintf(f, "%s\n", argv[i]);
        }
        return std::fclose(f) == 0 ? 0 : 2;
    }
    if (argc >= 3 && std::strcmp(argv[1], "sysroot") == 0) {
        std::FILE* f = std::fopen(argv[2], "w");
        if (f == nullptr) {
            return 2;
        }
        std::fprintf(f, "%s\n", cxp::os::system_root().c_str());
        setenv("CORVANE_CXP_SYSROOT", "/changed/later", 1);
        std::fprintf(f, "%s\n", cxp::os::system_root().c_str());
        return std::fclose(f) == 0 ? 0 : 2;
    }
    if (argc >= 2 && std::strcmp(argv[1], "pause") == 0) {
        alarm(300);
        pause();
        return 3;
    }
    return 1;
}
