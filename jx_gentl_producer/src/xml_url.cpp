/*
 * Splits an XML URL into scheme, location and the optional address and length, working from the
 * outside in: the scheme prefix goes first, then the schema version at the end, then the fields
 * between semicolons. The helpers accept a field only when it matches to its last character. Each
 * refusal is logged with its reason and returns nullopt, so a caller never gets a partly filled
 * result.
 */
#include "xml_url.h"

#include "gentl_base.h"

#include <GenApi/NodeMapFactory.h>

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <strings.h>

namespace cxp::producer {
namespace {

// The header states the limit as its own number; the build stops if it and the loader's limit
// drift apart.
static_assert(kMaxXmlBytes == GenApi::LoadLimits::kMaxInputBytes, "a URL names no more than the loader takes");

// The size is compared first because a string_view need not end in a null character, and
// strncasecmp must not read past it.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// 1 to 16 hexadecimal digits and nothing else.
std::optional<uint64_t> hex_field(std::string_view field) {
    // Sixteen digits fill exactly 64 bits, so a value that passes this check cannot overflow.
    if (field.empty() || field.size() > 16) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
    // Parsing stops at the first character that is no digit: "12G" yields 0x12 but ends before the
    // G and is refused, as is "0x10" at the x.
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// "<digits>.<digits>.<digits>"
bool schema_version(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 3) {
        const size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // An empty part, as in "1..0", ends here.
        if (i == start) return false;
        ++parts;
        if (parts < 3) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

std::optional<XmlUrl> refuse(std::string_view url, const char* why) {
    // The precision bounds the output, since the view may lack a terminator.
    GENTL_LOGN(LOG_ERROR, "xml url refused (%s): %.*s\n", why, static_cast<int>(url.size()), url.data());
    return std::nullopt;
}

}  // namespace

std::optional<XmlUrl> parse_xml_url(std::string_view url) {
    XmlUrl parsed;
    std::string_view rest;
    if (starts_with_nocase(url, "local:")) {
        rest = url.substr(6);
        if (rest.substr(0, 3) == "///") rest.remove_prefix(3);
    } else if (starts_with_nocase(url, "file:")) {
        parsed.scheme = XmlUrl::Scheme::file;
        rest = url.substr(5);
        if (rest.substr(0, 3) == "///") rest.remove_prefix(2);  // the third slash starts the absolute path
    } else {
        return refuse(url, "only local: and file: URLs are loaded");
    }

    // Cut off before the fields are split, or the version would end up in the length. A file path
    // holding another '?' is refused too.
    const size_t query = rest.find('?');
    if (query != std::string_view::npos) {
        constexpr std::string_view kSchema = "?SchemaVersion=";
        if (!starts_with_nocase(rest.substr(query), kSchema) || !schema_version(rest.substr(query + kSchema.size())))
            return refuse(url, "unknown text after the fields");
        rest = rest.substr(0, query);
    }

    const size_t first = rest.find(';');
    parsed.location = std::string(rest.substr(0, first));
    if (parsed.location.empty()) return refuse(url, "no name");
    if (first != std::string_view::npos) {
        const std::string_view fields = rest.substr(first + 1);
        const size_t second = fields.find(';');
        if (second == std::string_view::npos) return refuse(url, "no length after the address");
        const std::optional<uint64_t> address = hex_field(fields.substr(0, second));
        // Runs to the end of the text, so a third semicolon lands in this field and fails as not
        // hexadecimal.
        const std::optional<uint64_t> length = hex_field(fields.substr(second + 1));
        if (!address || !length) return refuse(url, "address and length must be hexadecimal numbers");
        parsed.has_place = true;
        parsed.address = *address;
        parsed.length = *length;
    }
    // A file may omit the fields, and its length is not limited here, but fields that are present
    // must still be valid.
    if (parsed.scheme == XmlUrl::Scheme::local) {
        if (!parsed.has_place) return refuse(url, "no address and length");
        if (parsed.length == 0 || parsed.length > kMaxXmlBytes) return refuse(url, "length 0 or above 64 MiB");
    }
    return parsed;
}

}  // namespace cxp::producer
