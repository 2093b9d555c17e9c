/*
 * Picks one file out of a zip archive held in memory and returns its unpacked bytes. The search
 * starts at the end of the data, where the end record gives the position of the central directory.
 * The directory is then walked to choose an entry, whose local header leads to the packed data.
 * Every offset and length comes from the input, so each is checked against the buffer or the
 * directory bounds before bytes are read through it. Size limits are applied before the output is
 * allocated, and the CRC is compared last.
 */
#include "unzip.h"

#include <GenApi/NodeMapFactory.h>
#include <GenICam/GCBase.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace GenApi::detail {

namespace {

using GenICam::RuntimeException;

// Being noreturn, a call to it works as a guard: the code after it can rely on the tested
// condition being false.
[[noreturn]] void bad(const std::string& why) { throw RuntimeException("zip archive error: " + why); }

uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// The top byte is widened before the shift because a value of 0x80 or more shifted by 24 does not
// fit a signed int. Reading byte by byte also works at any alignment and on any host byte order.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

bool endsWithXml(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char from a non-ASCII name could be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".xml";
}

}  // namespace

std::string unzipDescription(const uint8_t* data, size_t size) {
    // 22 bytes is the fixed part of the end record. Refusing less also keeps size - 22 below from
    // wrapping.
    if (!data || size < 22) bad("too short");
    if (size > LoadLimits::kMaxInputBytes) bad("larger than the limit");
    // End of central directory: the last signature within the final 64 KiB + 22 bytes.
    size_t eocd = std::string::npos;
    const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    // The test compares before it decrements, so p runs from size - 22 down to lowest inclusive
    // and the unsigned index is never used below zero. For 100 bytes that is 78 down to 0.
    for (size_t p = size - 22 + 1; p-- > lowest;) {
        if (le32(data + p) == 0x06054b50) {
            eocd = p;
            break;
        }
    }
    if (eocd == std::string::npos) bad("no central directory");
    const uint32_t entries = le16(data + eocd + 10);
    const uint32_t cdSize = le32(data + eocd + 12);
    const uint32_t cdOffset = le32(data + eocd + 16);
    if (cdOffset == 0xFFFFFFFFu || cdSize == 0xFFFFFFFFu) bad("zip64 archives are not supported");
    // The sum is made in 64 bits so that two large 32-bit fields cannot wrap to a small number.
    if (static_cast<uint64_t>(cdOffset) + cdSize > eocd) bad("central directory out of bounds");

    struct Entry {
        std::string name;
        uint32_t method, crc, csize, usize, local;
    };
    Entry chosen{};
    bool found = false, haveXml = false;
    size_t p = cdOffset;
    for (uint32_t k = 0; k < entries; ++k) {
        // The bounds test comes first, so the signature is read only when the 46 fixed bytes lie
        // inside the directory.
        if (p + 46 > static_cast<size_t>(cdOffset) + cdSize || le32(data + p) != 0x02014b50) bad("bad central directory entry");
        Entry e;
        e.method = le16(data + p + 10);
        e.crc = le32(data + p + 16);
        e.csize = le32(data + p + 20);
        e.usize = le32(data + p + 24);
        const uint32_t nameLen = le16(data + p + 28), extraLen = le16(data + p + 30), commentLen = le16(data + p + 32);
        e.local = le32(data + p + 42);
        if (p + 46 + nameLen > static_cast<size_t>(cdOffset) + cdSize) bad("bad central directory entry");
        e.name.assign(reinterpret_cast<const char*>(data + p + 46), nameLen);
        // The extra field and comment may push p past the directory. The check at the top of the
        // next round catches that, and after the last entry p is no longer used.
        p += 46 + static_cast<size_t>(nameLen) + extraLen + commentLen;
        const bool isDir = !e.name.empty() && e.name.back() == '/';
        if (isDir) continue;
        const bool xml = endsWithXml(e.name);
        // The first file is a fallback, and the first XML file replaces it once. With readme.txt,
        // a.xml and b.xml, the choice is a.xml.
        if (!found || (xml && !haveXml)) {
            chosen = e;
            found = true;
            haveXml = xml;
        }
    }
    if (!found) bad("no file in the archive");
    if (chosen.csize == 0xFFFFFFFFu || chosen.usize == 0xFFFFFFFFu) bad("zip64 entries are not supported");
    // The 1 MiB floor keeps small but very repetitive entries from failing the ratio test. Both
    // limits must hold before the output string is allocated from the declared size.
    const uint64_t ratioLimit = std::max<uint64_t>(uint64_t{chosen.csize} * LoadLimits::kMaxZipRatio, 1u << 20);
    if (chosen.usize > LoadLimits::kMaxXmlBytes || chosen.usize > ratioLimit)
        bad("entry '" + chosen.name + "' expands beyond the limit");
    const size_t lh = chosen.local;
    if (lh + 30 > size || le32(data + lh) != 0x04034b50) bad("bad local header");
    // The name and extra lengths are read again from the local header, since its extra field may
    // differ in length from the one in the directory.
    const size_t start = lh + 30 + le16(data + lh + 26) + le16(data + lh + 28);
    // Testing start first makes size - start valid, and the subtraction avoids a sum that could
    // wrap.
    if (start > size || chosen.csize > size - start) bad("entry data out of bounds");
    const uint8_t* src = data + start;

    std::string out(chosen.usize, '\0');
    if (chosen.method == 0) {
        if (chosen.csize != chosen.usize) bad("stored entry with differing sizes");
        std::memcpy(out.data(), src, chosen.usize);
    } else if (chosen.method == 8) {
        z_stream zs{};
        // Negative window bits select raw deflate, because zip entries carry no zlib header or
        // trailer.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) bad("inflate failed to start");
        zs.next_in = const_cast<Bytef*>(src);
        zs.avail_in = chosen.csize;
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        // Output is capped at the declared size, so a stream that holds more cannot write past the
        // string.
        zs.avail_out = chosen.usize;
        int r = inflate(&zs, Z_FINISH);
        const uLong produced = zs.total_out;
        inflateEnd(&zs);
        // Both tests are needed: a stream that is too long does not reach its end within the
        // buffer, and one that is too short ends with fewer bytes than declared.
        if (r != Z_STREAM_END || produced != chosen.usize) bad("entry '" + chosen.name + "' does not inflate to its declared size");
    } else {
        bad("compression method " + std::to_string(chosen.method) + " is not supported");
    }
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (crc != chosen.crc) bad("CRC mismatch in '" + chosen.name + "'");
    return out;
}

}  // namespace GenApi::detail
