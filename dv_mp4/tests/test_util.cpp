/*
 * Helpers for tests that run outside programs and take apart the media they produce. RunProcess is
 * the base for the ffmpeg calls: HaveEncoder uses it to learn what can be tested, and FrameMd5 to
 * get one hash per decoded frame. The byte helpers work on whole files in memory: WalkBoxes
 * flattens the box tree into a list that FindBox and CountBoxes search by path, and the Split
 * functions cut raw streams into units. ParseTrace turns a textual box trace into records that can
 * be compared with such a list.
 */
#include "test_util.h"

#include <cxp_testing/child.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace mp4test {

// Starts the program, gathers its two outputs separately and waits for its end. A failed start is
// told in err, together with the reason.
ProcResult RunProcess(const std::vector<std::string>& argv) {
    ProcResult r;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the child; the copies made by dup2 as its outputs 1
    // and 2 do not carry that flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // With empty input, a program that asks for something sees end of file at once and does not
    // wait on the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write ends, or the reads below would not see end of file once the
    // child is gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        r.err = argv[0] + " could not start: " + std::strerror(rc);
        return r;
    }
    // Both pipes are served together: draining one to its end first could hang, with the child
    // blocked on a full buffer in the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe stays in the array while
                // the other is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Its output has ended: the program ends a moment later.
    const cxp::test::child_end end = cxp::test::wait_child(pid, std::chrono::seconds(60));
    r.status = end.ended() ? end.exit_code : -1;
    if (end.timed_out) r.err += argv[0] + " did not end after closing its output";
    else if (end.signal) r.err += argv[0] + " was ended by signal " + std::to_string(end.signal);
    return r;
}

bool HaveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// Each answer is kept for the life of the process, so ffmpeg is asked once per encoder name.
bool HaveEncoder(const std::string& encoder) {
    static std::set<std::string> cache_yes, cache_no;
    if (cache_yes.count(encoder)) return true;
    if (cache_no.count(encoder)) return false;
    bool ok = HaveTool("ffmpeg") && HaveTool("ffprobe");
    if (ok) {
        auto r = RunProcess({"ffmpeg", "-hide_banner", "-encoders"});
        // The spaces make it match a whole name: libx264 is not found by way of libx264rgb.
        ok = r.status == 0 && r.out.find(" " + encoder + " ") != std::string::npos;
    }
    (ok ? cache_yes : cache_no).insert(encoder);
    return ok;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would not
// fit after moving up by 24 bits.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

namespace {
// Boxes whose payload is child boxes from its first byte. A type with fields of its own before the
// children must not be added here, since those fields would be read as a box size; meta and stsd
// are handled apart for that reason.
const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta",
                                           "tref", "gmhd", "nmhd", "wave", "ilst"};
}

// Appends each box before its children, with offsets counted from the start of data and paths such
// as moov/trak/mdia. An end of 0 means the whole buffer. On false, the boxes found so far stay in
// out.
bool WalkBoxes(const std::vector<uint8_t>& data, std::vector<Box>& out, uint64_t begin, uint64_t end,
               const std::string& parent) {
    if (end == 0) end = data.size();
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        uint64_t size = Be32(&data[pos]);
        std::string type(reinterpret_cast<const char*>(&data[pos + 4]), 4);
        uint64_t header = 8;
        // A size of 1 means that the real size follows the type as 64 bits, making the header 16
        // bytes; a size of 0 means that the box runs to the end of its parent.
        if (size == 1) {
            if (pos + 16 > end) return false;
            size = Be64(&data[pos + 8]);
            header = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < header || pos + size > end) return false;
        const std::string path = parent.empty() ? type : parent + "/" + type;
        out.push_back({type, path, pos, size, header});
        if (kContainers.count(type)) {
            if (!WalkBoxes(data, out, pos + header, pos + size, path)) return false;
        } else if (type == "meta") {
            // The item-list form has version and flags; the keys form does not.
            uint64_t inner = pos + header;
            // If the first child's type, hdlr, sits four bytes into the payload, the children
            // start right there; otherwise four bytes of version and flags are skipped.
            if (inner + 8 <= pos + size && std::memcmp(&data[inner + 4], "hdlr", 4) != 0) inner += 4;
            if (!WalkBoxes(data, out, inner, pos + size, path)) return false;
        } else if (type == "stsd") {
            // 16 is the header of 8, version and flags of 4 and an entry count of 4. The sample
            // entries are listed as boxes but not entered.
            if (!WalkBoxes(data, out, pos + 16, pos + size, path)) return false;
        }
        pos += size;
    }
    // Children must fill their parent exactly; at the top level, up to seven stray bytes at the
    // end are accepted.
    return pos == end || parent.empty();
}

// nth counts from 0 and drops only on a path match, so "moov/trak" with 1 gives the second track.
// The pointer leads into boxes and is good only while that vector is unchanged.
const Box* FindBox(const std::vector<Box>& boxes, const std::string& path, size_t nth) {
    for (const auto& b : boxes)
        if (b.path == path && nth-- == 0) return &b;
    return nullptr;
}

size_t CountBoxes(const std::vector<Box>& boxes, const std::string& path) {
    size_t n = 0;
    for (const auto& b : boxes)
        if (b.path == path) ++n;
    return n;
}

// Cuts at the 00 00 01 start codes and returns the units without them; bytes before the first code
// are dropped.
std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t b = starts[k] + 3;
        // Zeros before the next start code belong to that code or are padding. In 00 00 01 67 00
        // 00 00 01 68 the codes are at 0 and 5, and the zero at 4 is trimmed, leaving 67 and 68.
        // The last unit keeps its trailing zeros.
        size_t e = k + 1 < starts.size() ? starts[k + 1] : s.size();
        while (e > b && k + 1 < starts.size() && s[e - 1] == 0) --e;
        out.emplace_back(s.begin() + static_cast<long>(b), s.begin() + static_cast<long>(e));
    }
    return out;
}

// Each access unit runs from one delimiter to the next, start codes included. Without delimiters
// the result is empty, and bytes before the first are left out.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& s, bool hevc) {
    std::vector<size_t> aud;
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const uint8_t h = s[i + 3];
            // The type sits in different bits: HEVC 0x46 shifted right by one is 35, H.264 0x09
            // masked with 0x1F is 9.
            const bool is_aud = hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9;
            // Steps back over the extra zero of a four-byte start code, which would otherwise end
            // up in the previous unit.
            if (is_aud) aud.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < aud.size(); ++k) {
        size_t e = k + 1 < aud.size() ? aud[k + 1] : s.size();
        out.emplace_back(s.begin() + static_cast<long>(aud[k]), s.begin() + static_cast<long>(e));
    }
    return out;
}

std::vector<std::vector<uint8_t>> SplitAdts(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
        // The 13-bit length spans three bytes and includes the header: 0x80, 0x2E, 0x7F gives 0 +
        // 368 + 3 = 371. Below 7 it could not hold the header, and a length of 0 would stop the
        // loop from advancing.
        size_t len = ((s[pos + 3] & 3u) << 11) | (size_t(s[pos + 4]) << 3) | (s[pos + 5] >> 5);
        if (len < 7 || pos + len > s.size()) break;
        out.emplace_back(s.begin() + static_cast<long>(pos), s.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return out;
}

std::vector<std::vector<uint8_t>> SplitProRes(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    while (pos + 8 <= s.size() && std::memcmp(&s[pos + 4], "icpf", 4) == 0) {
        // The leading size counts itself and the tag, hence the minimum of 8. A frame that is cut
        // off ends the split, and the frames before it are kept.
        size_t len = Be32(&s[pos]);
        if (len < 8 || pos + len > s.size()) break;
        out.emplace_back(s.begin() + static_cast<long>(pos), s.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return out;
}

std::vector<TraceBox> ParseTrace(const std::string& trace) {
    std::vector<TraceBox> out;
    // Lines look like: ... type:'moov' parent:'root' sz: 1234 36 5678
    std::stringstream ss(trace);
    std::string line;
    while (std::getline(ss, line)) {
        const size_t t = line.find("type:'");
        // The sum reaches from type:' to the first place of the number, so the fixed offsets below
        // stay inside the line. With type:' at 0, parent:' is at 12, sz: at 26 and the number at
        // 30. Only four-letter names fit this pattern.
        if (t == std::string::npos || t + 6 + 4 + 10 + 4 + 6 > line.size()) continue;
        const size_t p = t + 6 + 4 + 2;  // after type:'xxxx'<space>
        if (line.compare(p, 8, "parent:'") != 0) continue;
        const size_t z = p + 8 + 4 + 2;  // after parent:'yyyy'<space>
        if (line.compare(z, 4, "sz: ") != 0) continue;
        out.push_back({line.substr(t + 6, 4), line.substr(p + 8, 4), std::strtoull(line.c_str() + z + 4, nullptr, 10)});
    }
    return out;
}

// Yields one hash per frame line, in output order. A failed run may give few or none, so callers
// can pass run to see the status and error text.
std::vector<std::string> FrameMd5(const fs::path& input, const std::string& stream_spec, ProcResult* run) {
    const ProcResult r =
        RunProcess({"ffmpeg", "-v", "error", "-i", input.string(), "-map", "0:" + stream_spec, "-f", "framemd5", "-"});
    if (run) *run = r;
    std::vector<std::string> hashes;
    std::stringstream ss(r.out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last column, behind padding spaces; lines starting with # are headers.
        auto comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        auto h = line.substr(comma + 1);
        h.erase(0, h.find_first_not_of(' '));
        hashes.push_back(h);
    }
    return hashes;
}

}  // namespace mp4test

