/* A user's program built against the installed suite alone: the headers under <prefix>/include, the libraries
 * in <prefix>. It starts the installed driver host on the given board profiles, finds the producer as a GenTL
 * consumer does, through GENICAM_GENTL64_PATH, opens it and asks for the system module's description (which
 * the producer reads from the archives installed beside it), then takes one frame of board 0 through the
 * capture SDK, and stops the host.
 *   installed_suite_probe HOST PROFILE...   with GENICAM_GENTL64_PATH, GENICAM_GENTL64_PATH_BRENLY and
 *                                           CORVANE_CXP_DEVDIR (an empty folder of the caller's) set
 * Exit 0 when everything answered, 1 with a message otherwise. */
#define _GNU_SOURCE
#include <cxp_gentl/gentl.h>
#include <jx_mp4/mp4.h>
#include <zcap/zcap_sdk.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int fail(const char* what) {
    fprintf(stderr, "installed_suite_probe: %s\n", what);
    return 1;
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* The host as a child that ends with this program, its output in the device folder's host.log. */
static pid_t start_host(char** argv, const char* devdir) {
    char log[4096];
    snprintf(log, sizeof log, "%s/host.log", devdir);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    execv(argv[0], argv);
    _exit(127);
}

/* Waits, bounded, until the host serves every board it was given (one socket each). */
static int wait_for_boards(pid_t host, const char* devdir, int boards) {
    const double end = now_s() + 120.0;
    for (;;) {
        int ready = 0;
        for (int b = 0; b < boards; ++b) {
            char path[4096];
            struct stat st;
            snprintf(path, sizeof path, "%s/board%d", devdir, b);
            if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ++ready;
        }
        if (ready == boards) return 0;
        if (waitpid(host, NULL, WNOHANG) == host) return fail("the driver host ended at start (see host.log)");
        if (now_s() > end) return fail("the driver host did not serve its boards within 120 s");
        pause_ms(20);
    }
}

static int stop_host(pid_t host) {
    kill(host, SIGTERM);
    const double end = now_s() + 60.0;
    int status = 0;
    while (waitpid(host, &status, WNOHANG) != host) {
        if (now_s() > end) {
            kill(host, SIGKILL);
            waitpid(host, &status, 0);
            return fail("the driver host did not end within 60 s of its stop signal");
        }
        pause_ms(20);
    }
    return 0;
}

static int open_producer(void) {
    const char* folder = getenv("GENICAM_GENTL64_PATH");
    if (folder == NULL) return fail("GENICAM_GENTL64_PATH is not set");
    char path[4096];
    snprintf(path, sizeof path, "%s/corvane_cxp.cti", folder);
    void* cti = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (cti == NULL) return fail(dlerror());
    PGCInitLib init = (PGCInitLib)dlsym(cti, "GCInitLib");
    PGCCloseLib close_lib = (PGCCloseLib)dlsym(cti, "GCCloseLib");
    PTLOpen open_tl = (PTLOpen)dlsym(cti, "TLOpen");
    PTLClose close_tl = (PTLClose)dlsym(cti, "TLClose");
    PGCGetPortURLInfo url_info = (PGCGetPortURLInfo)dlsym(cti, "GCGetPortURLInfo");
    if (!init || !close_lib || !open_tl || !close_tl || !url_info) return fail("the producer lacks a GenTL export");
    int result = 0;
    TL_HANDLE tl = NULL;
    if (init() != GC_ERR_SUCCESS) {
        dlclose(cti);
        return fail("GCInitLib failed");
    }
    if (open_tl(&tl) != GC_ERR_SUCCESS) {
        result = fail("TLOpen failed");
    } else {
        char url[512] = {0};
        size_t size = sizeof url;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        if (url_info(tl, 0, URL_INFO_URL, &type, url, &size) != GC_ERR_SUCCESS || strncmp(url, "local:", 6) != 0) {
            result = fail("the system module has no description: are the xml/cxp archives beside the producer?");
        } else {
            printf("system module description: %s\n", url);
        }
        close_tl(tl);
    }
    close_lib();
    /* The producer stays loaded, as a consumer keeps it until it ends: the SDK opens the same file next. */
    return result;
}

static int take_frame(void) {
    if (!zcap_init()) return fail("zcap_init failed");
    int result = 0;
    void* cap = zcap_create_by_card(0);
    void* buffer = NULL;
    void* base = NULL;
    uint64_t size = 0;
    if (cap == NULL) {
        result = fail("zcap_create_by_card(0) found no camera");
    } else if (!zcap_start(cap, 4)) {
        result = fail("zcap_start failed");
    } else {
        if (!zcap_get_buf(cap, 60000, &buffer, &base, &size) || base == NULL || size == 0) {
            result = fail("no frame within 60 s");
        } else {
            printf("frame of %llu bytes\n", (unsigned long long)size);
            zcap_back_buffer(cap, buffer);
        }
        zcap_stop(cap);
    }
    if (cap != NULL) zcap_close_by_card(cap);
    zcap_done();
    return result;
}

int main(int argc, char** argv) {
    const char* devdir = getenv("CORVANE_CXP_DEVDIR");
    if (argc < 3 || devdir == NULL) return fail("usage: installed_suite_probe HOST PROFILE... with CORVANE_CXP_DEVDIR");
    /* The muxer's interface links from the installed library. */
    mp4_handle file = NULL;
    if (mp4_create_file_ex(NULL, 0, &file) == MP4_OK) return fail("the muxer accepted a file without a path");

    const pid_t host = start_host(argv + 1, devdir);
    if (host < 0) return fail("cannot start the driver host");
    int result = wait_for_boards(host, devdir, argc - 2);
    if (result == 0) result = open_producer();
    if (result == 0) result = take_frame();
    if (stop_host(host) != 0) result = 1;
    if (result == 0) puts("installed suite answered");
    return result;
}
