// The URL that tells where a module's or a camera's XML lies, in the forms the producer loads:
//   "local:[///]<name>;<address>;<length>[?SchemaVersion=<x.y.z>]"  the XML in the port's own memory, address
//                                                                    and length in hexadecimal (1 to 16 digits)
//   "file:[///]<path>[;<address>;<length>][?SchemaVersion=<x.y.z>]"  a file on this machine; a camera's URL
//                                                                    carries the two fields, which a file leaves
//                                                                    unused
// The scheme is compared without regard to case (cameras write "Local:"). Other schemes, "http:" among them,
// are not loaded by this producer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cxp::producer {

// The largest XML a "local:" URL may name: what the node-map loader takes.
inline constexpr uint64_t kMaxXmlBytes = 64ull << 20;

struct XmlUrl {
    enum class Scheme { local, file };
    Scheme scheme = Scheme::local;
    std::string location;  // the archive or file name ("local:"), the path ("file:"; "///" keeps its last slash)
    bool has_place = false;  // the address and length fields are present (always for "local:")
    uint64_t address = 0;
    uint64_t length = 0;
};

// Splits a URL; nullopt, with the reason in the error log, for any other form: another scheme, an empty name,
// a field that is not wholly hexadecimal, a missing or extra field, a "local:" length of 0 or above
// kMaxXmlBytes, anything after the fields but the schema version. The URL may come from a camera: nothing in
// it is trusted.
std::optional<XmlUrl> parse_xml_url(std::string_view url);

}  // namespace cxp::producer
