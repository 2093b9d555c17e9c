// Shared helpers of the node-map tests: a memory-backed port and small loaders.
#pragma once

#include <GenApi/GenApi.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace genapi_test {

// Port over a sparse byte memory (unwritten bytes read as fill). Counts the accesses.
class MemoryPort : public GenApi::IPort {
public:
    // With fill 0xFF and bytes 01 02 set at 0x10, a four-byte read at 0x10 gives 01 02 FF FF.
    explicit MemoryPort(uint8_t fill = 0) : fill_(fill) {}
    // Reports the public field below, so a test can change the port's access mode while a map is
    // connected. Read and Write themselves do not check it.
    GenApi::EAccessMode GetAccessMode() const override { return mode; }
    void Read(void* buf, int64_t addr, int64_t len) override {
        // Counted before the failure check, so a read that throws is included too.
        ++reads;
        // Throws a standard exception, not a GenICam one, and leaves the caller's buffer
        // untouched.
        if (failReads) throw std::invalid_argument("read failed");
        auto* b = static_cast<uint8_t*>(buf);
        for (int64_t k = 0; k < len; ++k) {
            // Uses find because operator[] would insert a zero byte for each missing address and
            // so hide the fill value from later reads.
            auto it = mem_.find(addr + k);
            b[k] = it == mem_.end() ? fill_ : it->second;
        }
    }
    void Write(const void* buf, int64_t addr, int64_t len) override {
        ++writes;
        const auto* b = static_cast<const uint8_t*>(buf);
        for (int64_t k = 0; k < len; ++k) mem_[addr + k] = b[k];
    }
    // Prepares memory without going through Write, so the write counter stays as it was and tests
    // can count just the accesses the node map makes.
    void set(int64_t addr, std::vector<uint8_t> bytes) {
        for (size_t k = 0; k < bytes.size(); ++k) mem_[addr + static_cast<int64_t>(k)] = bytes[k];
    }
    // The counterpart of set: it does not count as a read and still works while failReads is on.
    std::vector<uint8_t> get(int64_t addr, size_t len) const {
        std::vector<uint8_t> out(len);
        for (size_t k = 0; k < len; ++k) {
            auto it = mem_.find(addr + static_cast<int64_t>(k));
            out[k] = it == mem_.end() ? fill_ : it->second;
        }
        return out;
    }

    GenApi::EAccessMode mode = GenApi::RW;
    bool failReads = false;
    int reads = 0;
    int writes = 0;

private:
    uint8_t fill_;
    std::map<int64_t, uint8_t> mem_;
};

// Wraps node definitions in a RegisterDescription with a port named "Device".
inline std::string describe(const std::string& body) {
    // The XML declaration has to be the very first text of the document, so the raw string opens
    // with it and no line break comes before. The body is pasted in unescaped and must be
    // well-formed XML whose nodes name the port "Device".
    return R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Test" VendorName="Test" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="00000000-0000-0000-0000-000000000000" VersionGuid="00000000-0000-0000-0000-000000000000"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Port Name="Device"/>
)" + body + "\n</RegisterDescription>\n";
}

// A loaded map connected to a memory port.
struct Fixture {
    explicit Fixture(const std::string& body, uint8_t fill = 0) : port(fill) {
        // Loading comes first because the port can only be connected to a node that exists.
        map._LoadXMLFromString(describe(body).c_str());
        if (!map._Connect(&port, "Device")) throw std::runtime_error("no Device port");
    }
    template <class T>
    T* get(const char* name) {
        // Throws with the node's name for a missing node or a wrong interface, so callers can use
        // the result without a null check. The pointer belongs to the map and must not outlive the
        // fixture.
        GenApi::INode* n = map._GetNode(name);
        if (!n) throw std::runtime_error(std::string("no node ") + name);
        T* t = dynamic_cast<T*>(n);
        if (!t) throw std::runtime_error(std::string("wrong kind: ") + name);
        return t;
    }
    // Declared before the map so that it is built first and destroyed last; the map holds a
    // pointer to it while it lives.
    MemoryPort port;
    GenApi::CNodeMapRef map;
};

}  // namespace genapi_test

#include <zlib.h>

namespace genapi_test {

// A zip archive of the given entries (deflated unless stored is set). crcDelta corrupts the stored CRCs
// and declaredSize (when not 0) overrides the declared uncompressed sizes.
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored = false,
                           uint32_t crcDelta = 0, uint32_t declaredSize = 0) {
    // Zip fields are little-endian: 0x04034b50 is written as the bytes 50 4b 03 04.
    auto u16 = [](std::string& s, uint32_t v) { s += char(v & 0xff); s += char((v >> 8) & 0xff); };
    auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xffff); u16(s, v >> 16); };
    const uint16_t method = stored ? 0 : 8;
    // Local headers and data go to out while the matching directory records gather in central,
    // which is appended after the last entry.
    std::string out, central;
    for (const auto& [name, content] : entries) {
        std::string data;
        if (stored) {
            data = content;
        } else {
            z_stream zs{};
            // Negative window bits produce a raw deflate stream without the zlib header and
            // trailer, which is what a zip entry holds.
            deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // Room for the worst case lets a single deflate call with Z_FINISH complete; the
            // string is cut to the real size afterwards.
            data.resize(deflateBound(&zs, content.size()));
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
            zs.avail_in = static_cast<uInt>(content.size());
            zs.next_out = reinterpret_cast<Bytef*>(data.data());
            zs.avail_out = static_cast<uInt>(data.size());
            deflate(&zs, Z_FINISH);
            data.resize(zs.total_out);
            deflateEnd(&zs);
        }
        // The checksum covers the uncompressed content, whichever method is used. Adding crcDelta
        // wraps modulo 2^32.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                         static_cast<uInt>(content.size()))) + crcDelta;
        const uint32_t usize = declaredSize ? declaredSize : static_cast<uint32_t>(content.size());
        // Taken before the header is appended, since the directory record must point at its start.
        // A stored first entry named "a" with 5 bytes takes 30 + 1 + 5 = 36 bytes, so the second
        // entry's offset is 36.
        const uint32_t local = static_cast<uint32_t>(out.size());
        // The flags are zero, so readers expect the checksum and sizes here in the header and not
        // in a descriptor after the data.
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, method); u16(out, 0); u16(out, 0);
        u32(out, crc); u32(out, static_cast<uint32_t>(data.size())); u32(out, usize);
        u16(out, static_cast<uint32_t>(name.size())); u16(out, 0);
        out += name;
        out += data;
        // Repeats the checksum, method and sizes of the local header, so altered values agree in
        // both places.
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, method);
        u16(central, 0); u16(central, 0); u32(central, crc); u32(central, static_cast<uint32_t>(data.size()));
        u32(central, usize); u16(central, static_cast<uint32_t>(name.size())); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0); u32(central, 0); u32(central, local);
        central += name;
    }
    // Must be read before central is appended, because the end record stores where the directory
    // begins.
    const uint32_t cd = static_cast<uint32_t>(out.size());
    out += central;
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // The end record holds two disk numbers, the entry count twice, the directory's size and
    // offset, and an empty comment.
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, n); u16(out, n);
    u32(out, static_cast<uint32_t>(central.size())); u32(out, cd); u16(out, 0);
    return out;
}

inline std::string makeZip(const std::string& name, const std::string& content, bool stored = false,
                           uint32_t crcDelta = 0, uint32_t declaredSize = 0) {
    return makeZip({{name, content}}, stored, crcDelta, declaredSize);
}

}  // namespace genapi_test
