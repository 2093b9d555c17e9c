/*
 * Reads, writes and describes GenICam features by name on a GenApi node map, and turns failures,
 * exceptions included, into status codes where 0 means success. A typical call runs inside
 * guarded, looks up the node, tests its access mode, then picks the GenApi interface by a cast or
 * by the node's principal interface type. Text values pass through the parse helpers on the way in
 * and the format helpers on the way out. Register features take only their address from the node,
 * and their bytes travel through a port call. Nothing is remembered between calls, so each one
 * resolves its name again.
 */
#include "feature_access.h"

#include "gentl_base.h"
#include "status_text.h"

#include <GenApi/GenApi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_set>

namespace cxp::producer {
namespace {

using namespace GenApi;

// The longest register text a getter reads.
constexpr int64_t kMaxRegisterText = 1024;

// An invalid map and a null name give the same null result as an unknown name, so callers need a
// single test for all three.
INode* find_node(const NodeMapHolder& map, const char* name) {
    if (!map._IsValid() || !name) return nullptr;
    return map._GetNode(name);
}

// Readable means RO or RW, and writable below means WO or RW. Both helpers dereference the node,
// so the lookup result must be tested for null first.
bool node_readable(INode* node) { return IsReadable(node->GetAccessMode()); }
bool node_writable(INode* node) { return IsWritable(node->GetAccessMode()); }

// Runs body; any exception becomes FEATURE_ERR_EXCEPTION, optionally logged with its text.
template <class Body>
int32_t guarded(Body&& body, const char* log_format = nullptr) {
    // The body's own return value passes through unchanged. GenApi exceptions derive from
    // std::exception, so a rejected write or a failed device access ends in the first handler and
    // no exception from the body reaches the caller.
    try {
        return body();
    } catch (const std::exception& e) {
        // The exception text is passed as an argument and never as the format, so percent signs in
        // it do no harm. A log_format therefore needs exactly one %s.
        if (log_format) GENTL_LOGN(LOG_WARN, log_format, e.what());
        return FEATURE_ERR_EXCEPTION;
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

// The steps every value operation starts with: find the node, test its access, cast it. The result is
// 0 with *out set, or the status to return.
enum class Need { read, write };
// The order decides which status wins: a node that is both inaccessible and of the wrong type
// reports the access error. With T = INode the cast cannot fail, so cast_status is unused and the
// caller goes on to choose by principal interface type. *out is left untouched when the lookup or
// the access test fails.
template <class T>
int32_t checked_node(const NodeMapHolder& map, const char* name, Need need, int32_t cast_status, T** out) {
    INode* node = find_node(map, name);
    if (!node) return FEATURE_ERR_NOT_FOUND;
    if (need == Need::write ? !node_writable(node) : !node_readable(node))
        return need == Need::write ? FEATURE_ERR_NOT_WRITABLE : FEATURE_ERR_NOT_READABLE;
    *out = dynamic_cast<T*>(node);
    return *out ? 0 : cast_status;
}

// ---------------------------------------------------------------- numbers in texts (locale-free)

// The text after leading blanks.
std::string_view skip_blanks(std::string_view text) {
    // The cast to unsigned char is required, because std::isspace is undefined for negative char
    // values such as bytes above 0x7f.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return text.substr(i);
}

// A signed decimal 64-bit number at the start of the text (blanks and a sign allowed, trailing characters
// ignored); nothing without digits or out of range.
std::optional<int64_t> parse_decimal(std::string_view text) {
    text = skip_blanks(text);
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
    // an unsigned type. A second sign, as in "+-5", therefore fails as having no digits.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Reading an unsigned magnitude leaves room for 9223372036854775808, the size of the smallest
    // int64 value, which does not fit a positive int64_t.
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
    // An end pointer still at the start means that no digit was consumed. Trailing text is fine:
    // "12abc" gives 12.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative) {
        if (magnitude > kMaxPositive) return std::nullopt;
        return static_cast<int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The smallest value is returned as a constant because its magnitude cannot be negated as an
    // int64_t. For example "-9223372036854775808" takes this branch, while "-5" is converted to 5
    // and negated.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

// A hexadecimal 64-bit number at the start of the text (blanks, a sign and a 0x prefix allowed).
std::optional<int64_t> parse_hex(std::string_view text) {
    text = skip_blanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars does not accept a 0x prefix in base 16, so it is skipped here, but only when a
    // hex digit follows. A bare "0x" keeps its zero and parses as 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[2])))
        text.remove_prefix(2);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    // The full 64-bit pattern is accepted, so "ffffffffffffffff" gives -1 rather than a range
    // error. A minus sign negates modulo 2^64, which makes "-1" give the same result.
    return static_cast<int64_t>(negative ? 0 - value : value);
}

// A single-precision number at the start of the text, widened.
std::optional<double> parse_float32(std::string_view text) {
    text = skip_blanks(text);
    // from_chars handles a minus sign itself but rejects a plus sign, so only the plus is removed.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    // Parsing as float first limits the precision: "0.1" comes back as about 0.10000000149, not as
    // the nearest double. A number outside the float range is reported as an error and gives
    // nothing.
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return static_cast<double>(value);
}

// Splits at a separator.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The parts are views into the caller's text and must not outlive it. Empty pieces are kept,
    // so "1..2" split at '.' gives three parts, and a text without the separator gives one.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// a.b.c.d, each part reduced to its low byte, high part first; extra parts are ignored.
std::optional<int64_t> parse_ipv4(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() < 4) return std::nullopt;
    int64_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const std::optional<int64_t> part = parse_decimal(parts[i]);
        if (!part) return std::nullopt;
        value = (value << 8) | (*part & 0xff);
    }
    return value;
}

// Six hexadecimal octets joined by ':', high octet first.
std::optional<int64_t> parse_mac(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, ':');
    if (parts.size() < 6) return std::nullopt;
    int64_t value = 0;
    for (size_t i = 0; i < 6; ++i) {
        const std::optional<int64_t> part = parse_hex(parts[i]);
        if (!part) return std::nullopt;
        // Six shifts fill the low 48 bits, so "00:11:22:33:44:55" becomes 0x001122334455. As the
        // parts go through parse_hex, single digits and a 0x prefix are accepted too.
        value = (value << 8) | (*part & 0xff);
    }
    return value;
}

// A number that cannot be parsed becomes the exception status of the operation.
struct BadNumber : std::exception {
    const char* what() const noexcept override { return "not a number"; }
};
// Bridges the optional results of the parsers to guarded: the throw leaves the setter before its
// SetValue call, so the node is not written and the caller gets FEATURE_ERR_EXCEPTION.
template <class T>
T must(std::optional<T> value) {
    if (!value) throw BadNumber();
    return *value;
}

// Writes the value in the notation set_string_feature expects for the same representation, so a
// text read from a node can be written back. Hex, address and MAC forms use the raw bits, the
// default form the signed value.
std::string format_integer(IInteger* node, int64_t value) {
    char text[64];
    const auto u = static_cast<uint64_t>(value);
    switch (node->GetRepresentation()) {
    case HexNumber: {
        // Lower-case digits without a prefix: 255 gives "ff" and -1 gives sixteen f's. to_chars
        // adds no terminator, so the string is built from the end pointer. The 64-byte buffer
        // holds the longest result of each branch, which is why the error is not examined.
        const auto [end, error] = std::to_chars(text, text + sizeof text, u, 16);
        (void)error;
        return std::string(text, end);
    }
    case IPV4Address:
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(u >> 24 & 0xff), unsigned(u >> 16 & 0xff),
                      unsigned(u >> 8 & 0xff), unsigned(u & 0xff));
        return text;
    case MACAddress:
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(u >> 40 & 0xff),
                      unsigned(u >> 32 & 0xff), unsigned(u >> 24 & 0xff), unsigned(u >> 16 & 0xff),
                      unsigned(u >> 8 & 0xff), unsigned(u & 0xff));
        return text;
    default: {
        const auto [end, error] = std::to_chars(text, text + sizeof text, value);
        (void)error;
        return std::string(text, end);
    }
    }
}

// The standard stream's default notation (6 significant digits), in the classic locale.
std::string format_float(double value) {
    std::ostringstream out;
    // The global locale could use a decimal comma or group digits, which parse_float32 would not
    // read back correctly. Six significant digits mean that 1234567 is written as "1.23457e+06".
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// The value moved up onto the increment grid, relative to 0. A step that would leave the int64 range
// stays on the grid point below instead.
int64_t round_to_increment(int64_t value, int64_t inc) {
    // An increment of 0 stands for no known grid and must be caught before the modulo, which would
    // divide by zero.
    if (inc == 0 || inc == 1 || inc == -1) return value;
    // The 128-bit type keeps the step from overflowing. With an increment of 4, 10 has remainder 2
    // and becomes 10 - 2 + 4 = 12. 9223372036854775807 has remainder 3 and would step to 2^63, so
    // the range test below returns 9223372036854775804.
    const __int128 remainder = static_cast<__int128>(value) % inc;
    if (remainder == 0) return value;
    const __int128 rounded = static_cast<__int128>(value) - remainder + inc;
    if (rounded > std::numeric_limits<int64_t>::max() || rounded < std::numeric_limits<int64_t>::min())
        return static_cast<int64_t>(static_cast<__int128>(value) - remainder);
    return static_cast<int64_t>(rounded);
}

// A node whose increment cannot be read is treated as having none: round_to_increment passes the
// value through for 0, and get_integer_feature reports 0.
int64_t increment_or_zero(IInteger* node) {
    try {
        return node->GetInc();
    } catch (...) {
        return 0;
    }
}

void set_rounded_integer(IInteger* node, int64_t value) {
    // The true argument asks GenApi to verify access and range. Rounding comes first, so the range
    // check sees the rounded value, and a value rounded past the maximum is refused with an
    // exception.
    node->SetValue(round_to_increment(value, increment_or_zero(node)), true);
}

// Logs which way an unreadable node is accessible, for the getters that report it.
void note_unreadable(INode* node, const char* name) {
    // Both format strings take the name as their single argument. The name is not null here,
    // because the lookup that produced the node rejects null.
    GENTL_LOGN(LOG_DEBUG, node_writable(node) ? "%s is writable\n" : "%s is not writable\n", name);
}

// Appends the features of one category depth first, each parent before its children. path holds
// the categories between the starting point and the current one, not everything visited: that
// stops cycles, yet a category reachable through two branches is still listed under both.
int32_t walk(const NodeMapHolder& map, INode* category_node, bool root, FeatureList& list,
             std::unordered_set<INode*>& path, int depth) {
    auto* category = dynamic_cast<ICategory*>(category_node);
    if (!category || category_node->GetAccessMode() == NI ||
        category_node->GetPrincipalInterfaceType() != intfICategory)
        return FEATURE_ERR_GENAPI_NOT_FOUND;
    FeatureList_t features;
    category->GetFeatures(features);
    // A category without features counts as not found for the one the caller named. For a nested
    // category the same status is dropped, so an empty child does not fail the walk.
    if (features.empty()) return FEATURE_ERR_GENAPI_NOT_FOUND;
    // The insertion comes after the calls that may throw for this category, and failures inside
    // the loop are caught per feature. The matching erase is thus skipped only when running out of
    // memory ends the whole walk.
    path.insert(category_node);
    int32_t status = 0;
    for (IValue* value : features) {
        try {
            INode* node = value ? value->GetNode() : nullptr;
            if (!node) continue;
            FeatureListEntry entry{node->GetName().str(), static_cast<uint32_t>(node->GetAccessMode()),
                                   static_cast<uint32_t>(node->GetPrincipalInterfaceType())};
            // Visibility filters the list but not the descent: an invisible category is left out
            // while its visible features are still collected.
            if (node->GetVisibility() < Invisible) list.push_back(entry);
            // Below the root nothing is descended, so a walk of "Root" gives just its direct
            // features. Elsewhere the depth limit bounds the recursion, and the path test refuses
            // a category that contains itself.
            if (!root && entry.type == intfICategory && depth + 1 < kMaxCategoryDepth && !path.count(node))
                status = walk(map, node, false, list, path, depth + 1);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // This feature is skipped; the walk goes on.
        }
    }
    path.erase(category_node);
    (void)status;
    return 0;
}

}  // namespace

void node_map_holder_init(NodeMapHolder& holder) { holder = NodeMapHolder(); }

// ---------------------------------------------------------------- categories

int32_t walk_category(const NodeMapHolder& map, const char* name, FeatureList& list, bool clear) {
    // This check comes before the clearing, so an invalid map or null name leaves the caller's
    // list as it was. An unknown name with clear set leaves it empty.
    if (!map._IsValid() || !name) return GC_ERR_INVALID_PARAMETER;
    return guarded([&]() -> int32_t {
        const bool root = std::strcmp(name, "Root") == 0;
        // Without clear, results are appended, which lets a caller gather several categories in
        // one list.
        if (clear) list.clear();
        INode* node = map._GetNode(name);
        if (!node) return FEATURE_ERR_GENAPI_NOT_FOUND;
        std::unordered_set<INode*> path;
        return walk(map, node, root, list, path, 0);
    });
}

int32_t get_root_features(const NodeMapHolder& map, FeatureList& list) {
    if (!map._IsValid()) return GC_ERR_INVALID_PARAMETER;
    // The name "Root" also selects the flat walk, so the result holds the top-level entries
    // without their contents.
    return walk_category(map, "Root", list, true);
}

// ---------------------------------------------------------------- setters

int32_t execute_command(const NodeMapHolder& map, const char* name) {
    return guarded([&]() -> int32_t {
        ICommand* command = nullptr;
        if (int32_t status = checked_node(map, name, Need::write, FEATURE_ERR_NOT_COMMAND, &command)) return status;
        // Success means that GenApi accepted the command. Completion is not polled here, so a
        // caller that needs the command finished must check that itself.
        command->Execute(true);
        return 0;
    });
}

int32_t set_integer_feature(const NodeMapHolder& map, const char* name, int64_t value) {
    return guarded(
        [&]() -> int32_t {
            INode* node = nullptr;
            if (int32_t status = checked_node(map, name, Need::write, FEATURE_ERR_NOT_FOUND, &node)) return status;
            // One integer entry point serves three kinds of node: an enumeration takes the entry's
            // integer value, a boolean takes anything but 0 as true, and the rest must offer
            // IInteger.
            switch (node->GetPrincipalInterfaceType()) {
            case intfIEnumeration: {
                auto* e = dynamic_cast<IEnumeration*>(node);
                if (!e) return FEATURE_ERR_NOT_ENUM;
                e->SetIntValue(value, true);
                return 0;
            }
            case intfIBoolean: {
                auto* b = dynamic_cast<IBoolean*>(node);
                if (!b) return FEATURE_ERR_NOT_BOOLEAN;
                b->SetValue(value != 0, true);
                return 0;
            }
            default: {
                auto* i = dynamic_cast<IInteger*>(node);
                if (!i) return FEATURE_ERR_NOT_INTEGER;
                set_rounded_integer(i, value);
                return 0;
            }
            }
        },
        "%s");
}

int32_t set_float_feature(const NodeMapHolder& map, const char* name, double value) {
    return guarded([&]() -> int32_t {
        IFloat* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::write, FEATURE_ERR_NOT_FLOAT, &node)) return status;
        // Unlike integers, floats are not moved onto an increment grid. GenApi checks the range
        // and throws if the value lies outside it.
        node->SetValue(value, true);
        return 0;
    });
}

int32_t set_string_feature(const NodeMapHolder& map, const char* name, const char* value) {
    return guarded([&]() -> int32_t {
        INode* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::write, FEATURE_ERR_NOT_FOUND, &node)) return status;
        // A null value acts as empty text: numeric nodes then fail because there are no digits,
        // while a string node is set to an empty string.
        const std::string_view text = value ? value : "";
        switch (node->GetPrincipalInterfaceType()) {
        case intfIInteger: {
            auto* i = dynamic_cast<IInteger*>(node);
            if (!i) return FEATURE_ERR_NOT_INTEGER;
            // The representation selects the notation, mirroring format_integer. Only the decimal
            // form is rounded to the increment, so "10" on a grid of 4 writes 12, while the other
            // forms write exactly the parsed bits.
            switch (i->GetRepresentation()) {
            case HexNumber: i->SetValue(must(parse_hex(text)), true); break;
            case IPV4Address: i->SetValue(must(parse_ipv4(text)), true); break;
            case MACAddress: i->SetValue(must(parse_mac(text)), true); break;
            default: set_rounded_integer(i, must(parse_decimal(text))); break;
            }
            return 0;
        }
        case intfIBoolean: {
            auto* b = dynamic_cast<IBoolean*>(node);
            if (!b) return FEATURE_ERR_NOT_BOOLEAN;
            // Just these spellings count as words. Other text must start with a decimal number,
            // where nonzero is true, so the "1" and "0" that get_string_feature returns are
            // accepted.
            if (text == "true" || text == "True" || text == "TRUE")
                b->SetValue(true, true);
            else if (text == "false" || text == "False" || text == "FALSE")
                b->SetValue(false, true);
            else
                b->SetValue(must(parse_decimal(text)) != 0, true);
            return 0;
        }
        case intfIFloat: {
            auto* f = dynamic_cast<IFloat*>(node);
            if (!f) return FEATURE_ERR_NOT_FLOAT;
            f->SetValue(must(parse_float32(text)), true);
            return 0;
        }
        case intfIString: {
            auto* s = dynamic_cast<IString*>(node);
            if (!s) return FEATURE_ERR_NOT_STRING;
            s->SetValue(gcstring(std::string(text)), true);
            return 0;
        }
        case intfIRegister: {
            auto* r = dynamic_cast<IRegister*>(node);
            if (!r) return FEATURE_ERR_GENAPI_NOT_FOUND;
            // The copy guarantees a zero byte after the text, which a string_view does not. That
            // terminator is written too, so "abc" sends 4 bytes, and get_string_feature stops at
            // it when reading back.
            const std::string bytes(text);
            r->Set(reinterpret_cast<const uint8_t*>(bytes.c_str()), static_cast<int64_t>(bytes.size() + 1), true);
            return 0;
        }
        case intfIEnumeration: {
            auto* e = dynamic_cast<IEnumeration*>(node);
            if (!e) return FEATURE_ERR_NOT_ENUM;
            // The text is matched against the symbolic names, and the write then uses the entry's
            // integer value. An unknown name is reported as not found before anything is written.
            IEnumEntry* entry = e->GetEntryByName(gcstring(std::string(text)));
            if (!entry) return FEATURE_ERR_GENAPI_NOT_FOUND;
            e->SetIntValue(entry->GetValue(), true);
            return 0;
        }
        default: return FEATURE_ERR_GENAPI_NOT_FOUND;
        }
    });
}

int32_t set_register_feature(const PortWriteCall& port, const NodeMapHolder& map, const char* name,
                             const void* bytes, size_t* length) {
    return guarded(
        [&]() -> int32_t {
            INode* node = nullptr;
            if (int32_t status = checked_node(map, name, Need::write, FEATURE_ERR_NOT_FOUND, &node)) return status;
            if (node->GetPrincipalInterfaceType() != intfIRegister) return FEATURE_ERR_GENAPI_NOT_FOUND;
            auto* reg = dynamic_cast<IRegister*>(node);
            if (!reg) return FEATURE_ERR_GENAPI_NOT_FOUND;
            // The node supplies only access rights and the address; the transfer does not go
            // through IRegister::Set. length is handed to the port as it is, and the port's status
            // is returned unchanged, so only exceptions are logged.
            return port(static_cast<uint64_t>(reg->GetAddress()), bytes, length);
        },
        "set error %s\n");
}

int32_t set_register_feature(PORT_HANDLE port, const NodeMapHolder& map, const char* name, const void* bytes,
                             size_t* length) {
    // Binds the handle into a port call, so the checks of the other overload apply equally to a
    // GenTL port.
    return set_register_feature(
        [port](uint64_t address, const void* buffer, size_t* size) { return GCWritePort(port, address, buffer, size); },
        map, name, bytes, length);
}

// ---------------------------------------------------------------- getters

int32_t get_boolean_feature(const NodeMapHolder& map, const char* name, bool* value) {
    return guarded([&]() -> int32_t {
        IBoolean* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::read, FEATURE_ERR_NOT_BOOLEAN, &node)) return status;
        // The first argument skips verification, since access was tested above. The second tells
        // GenApi to ignore its cache and is set for cachable nodes, so their value is read afresh.
        const bool read = node->GetValue(false, node->GetNode()->IsCachable());
        if (value) *value = read;
        return 0;
    });
}

int32_t get_integer_feature(const NodeMapHolder& map, const char* name, int64_t* value, int64_t* min, int64_t* max,
                            int64_t* inc) {
    // The limits are zeroed before the lookup, so they hold 0 after a failed lookup or access
    // test. *value is not preset and changes only on success.
    if (min) *min = 0;
    if (max) *max = 0;
    if (inc) *inc = 0;
    return guarded([&]() -> int32_t {
        INode* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::read, FEATURE_ERR_NOT_FOUND, &node)) return status;
        const bool ignore_cache = node->IsCachable();
        switch (node->GetPrincipalInterfaceType()) {
        case intfIEnumeration: {
            auto* e = dynamic_cast<IEnumeration*>(node);
            if (!e) return FEATURE_ERR_NOT_ENUM;
            IEnumEntry* entry = e->GetCurrentEntry(false, ignore_cache);
            if (!entry) return FEATURE_ERR_GENAPI_NOT_FOUND;
            const int64_t v = entry->GetValue();
            // An enumeration has no range, so both limits repeat the current value and the
            // increment stays 0.
            if (value) *value = v;
            if (min) *min = v;
            if (max) *max = v;
            return 0;
        }
        case intfIBoolean: {
            bool b = false;
            // Goes through the boolean getter, which looks the node up again. The limits keep the
            // zeros set at the start.
            if (int32_t status = get_boolean_feature(map, name, &b)) return status;
            if (value) *value = b ? 1 : 0;
            return 0;
        }
        default: {
            auto* i = dynamic_cast<IInteger*>(node);
            if (!i) return FEATURE_ERR_NOT_INTEGER;
            // All reads finish before the first result is stored, so an exception from a limit
            // leaves *value untouched. Limits the caller did not ask for are not read at all.
            const int64_t v = i->GetValue(false, ignore_cache);
            const int64_t lo = min ? i->GetMin() : 0;
            const int64_t hi = max ? i->GetMax() : 0;
            const int64_t step = inc ? increment_or_zero(i) : 0;
            if (min) *min = lo;
            if (max) *max = hi;
            if (inc) *inc = step;
            if (value) *value = v;
            return 0;
        }
        }
    });
}

int32_t get_float_feature(const NodeMapHolder& map, const char* name, double* value, double* min, double* max,
                          double* inc) {
    if (min) *min = 0;
    if (max) *max = 0;
    if (inc) *inc = 0;
    return guarded([&]() -> int32_t {
        IFloat* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::read, FEATURE_ERR_NOT_FLOAT, &node)) return status;
        const double v = node->GetValue(false, node->GetNode()->IsCachable());
        // Limits are optional extras: if one cannot be read, its fallback is used and the call
        // still succeeds. The value itself was read above without this cover, so its failure fails
        // the call.
        auto or_default = [](auto read, double fallback) {
            try {
                return read();
            } catch (...) {
                return fallback;
            }
        };
        if (value) *value = v;
        if (min) *min = or_default([&] { return node->GetMin(); }, 0.0);
        if (max) *max = or_default([&] { return node->GetMax(); }, 0.0);
        // A float node need not have an increment, and then 0.01 is reported. An increment of 0
        // after a failure comes from the reset at the top instead.
        if (inc) *inc = or_default([&] { return node->GetInc(); }, 0.01);
        return 0;
    });
}

int32_t get_enum_info(const NodeMapHolder& map, const char* name, std::string* current, int64_t* current_value,
                      std::vector<std::string>& symbolics) {
    symbolics.clear();
    return guarded([&]() -> int32_t {
        IEnumeration* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::read, FEATURE_ERR_NOT_ENUM, &node)) return status;
        StringList_t names;
        node->GetSymbolics(names);
        for (const gcstring& n : names) symbolics.push_back(n.str());
        // The cache is not bypassed here, unlike in get_integer_feature, so the current entry may
        // come from GenApi's cached value. If there is none, the names gathered so far stay in
        // symbolics although an error is returned.
        IEnumEntry* entry = node->GetCurrentEntry(false, false);
        if (!entry) return FEATURE_ERR_NOT_ENUM;
        if (current) *current = entry->GetSymbolic().str();
        if (current_value) *current_value = entry->GetValue();
        return 0;
    });
}

int32_t get_enum_entries(const NodeMapHolder& map, const char* name, std::string* current, int64_t* current_value,
                         EnumEntryList& entries) {
    entries.clear();
    return guarded([&]() -> int32_t {
        IEnumeration* node = nullptr;
        if (int32_t status = checked_node(map, name, Need::read, FEATURE_ERR_NOT_ENUM, &node)) return status;
        NodeList_t nodes;
        node->GetEntries(nodes);
        for (INode* n : nodes) {
            auto* entry = dynamic_cast<IEnumEntry*>(n);
            // Entries that are not readable at present are left out, so the list and its length
            // can change with the state of the device.
            if (!entry || !node_readable(n)) continue;
            entries.push_back(EnumEntryItem{entry->GetSymbolic().str(), entry->GetValue()});
        }
        IEnumEntry* entry = node->GetCurrentEntry(false, false);
        if (!entry) return FEATURE_ERR_NOT_ENUM;
        if (current) *current = entry->GetSymbolic().str();
        if (current_value) *current_value = entry->GetValue();
        return 0;
    });
}

uint32_t longest_entry_name(const EnumEntryList& entries) {
    size_t longest = 0;
    // The length includes the terminator, so "Off" and "Continuous" give 11, which is directly
    // usable as a buffer size. An empty list gives 0.
    for (const EnumEntryItem& e : entries) longest = std::max(longest, e.symbolic.size() + 1);
    return static_cast<uint32_t>(longest);
}

int32_t get_string_feature(const NodeMapHolder& map, const char* name, std::string* out) {
    std::string text;
    const int32_t status = guarded([&]() -> int32_t {
        // The steps of checked_node are written out because the unreadable case needs the node for
        // its log entry before returning.
        INode* node = find_node(map, name);
        if (!node) return FEATURE_ERR_NOT_FOUND;
        if (!node_readable(node)) {
            note_unreadable(node, name);
            return FEATURE_ERR_NOT_READABLE;
        }
        const bool ignore_cache = node->IsCachable();
        switch (node->GetPrincipalInterfaceType()) {
        case intfIInteger: {
            auto* i = dynamic_cast<IInteger*>(node);
            if (!i) return FEATURE_ERR_NOT_INTEGER;
            text = format_integer(i, i->GetValue(false, ignore_cache));
            return 0;
        }
        case intfIBoolean: {
            auto* b = dynamic_cast<IBoolean*>(node);
            if (!b) return FEATURE_ERR_NOT_BOOLEAN;
            text = b->GetValue(false, ignore_cache) ? "1" : "0";
            return 0;
        }
        case intfIFloat: {
            auto* f = dynamic_cast<IFloat*>(node);
            if (!f) return FEATURE_ERR_NOT_FLOAT;
            text = format_float(f->GetValue(false, ignore_cache));
            return 0;
        }
        case intfIString: {
            auto* s = dynamic_cast<IString*>(node);
            if (!s) return FEATURE_ERR_NOT_STRING;
            text = s->GetValue(false, ignore_cache).str();
            return 0;
        }
        case intfIRegister: {
            auto* r = dynamic_cast<IRegister*>(node);
            if (!r) return FEATURE_ERR_GENAPI_NOT_FOUND;
            // The clamp bounds the allocation whatever length the node reports: 4096 is cut to
            // 1024, and a negative length becomes 0, for which no read is made.
            const int64_t length = std::clamp<int64_t>(r->GetLength(), 0, kMaxRegisterText);
            std::vector<uint8_t> bytes(static_cast<size_t>(length));
            if (length > 0) r->Get(bytes.data(), length, false, false);
            // Text ends at the first zero byte. Without one, all bytes read are used, since assign
            // takes a range and needs no terminator.
            const auto zero = std::find(bytes.begin(), bytes.end(), uint8_t{0});
            text.assign(bytes.begin(), zero);
            return 0;
        }
        case intfIEnumeration: {
            auto* e = dynamic_cast<IEnumeration*>(node);
            if (!e) return FEATURE_ERR_NOT_ENUM;
            IEnumEntry* entry = e->GetCurrentEntry(false, ignore_cache);
            if (!entry) return FEATURE_ERR_NOT_ENUM;
            text = entry->GetSymbolic().str();
            return 0;
        }
        default: return FEATURE_ERR_GENAPI_NOT_FOUND;
        }
    });
    // The output is assigned on success and failure alike, so the caller never keeps an older
    // text. The unreadable case needs no clearing, as it returns before text is set.
    if (status != 0 && status != FEATURE_ERR_NOT_READABLE) text.clear();
    if (out) *out = text;
    return status;
}

int32_t get_register_feature(const PortReadCall& port, const NodeMapHolder& map, const char* name, void* bytes,
                             size_t* length) {
    return guarded([&]() -> int32_t {
        INode* node = find_node(map, name);
        if (!node) return FEATURE_ERR_NOT_FOUND;
        if (!node_readable(node)) {
            note_unreadable(node, name);
            return FEATURE_ERR_NOT_READABLE;
        }
        if (node->GetPrincipalInterfaceType() != intfIRegister) return FEATURE_ERR_GENAPI_NOT_FOUND;
        auto* reg = dynamic_cast<IRegister*>(node);
        if (!reg) return FEATURE_ERR_GENAPI_NOT_FOUND;
        // As with the write, the node gives the address and the port does the transfer, so the
        // bytes arrive raw and length follows the port's own rules.
        return port(static_cast<uint64_t>(reg->GetAddress()), bytes, length);
    });
}

int32_t get_register_feature(PORT_HANDLE port, const NodeMapHolder& map, const char* name, void* bytes,
                             size_t* length) {
    return get_register_feature(
        [port](uint64_t address, void* buffer, size_t* size) { return GCReadPort(port, address, buffer, size); }, map,
        name, bytes, length);
}

// ---------------------------------------------------------------- node information

int32_t get_node_access(const NodeMapHolder& map, const char* name, int32_t* access) {
    return guarded([&]() -> int32_t {
        INode* node = find_node(map, name);
        // The node queries report a missing name as GC_ERR_ERROR, not with the status the value
        // getters use. They make no access test, so they also work on nodes that cannot be read.
        if (!node) return GC_ERR_ERROR;
        if (access) *access = static_cast<int32_t>(node->GetAccessMode());
        return 0;
    });
}

int32_t get_node_type(const NodeMapHolder& map, const char* name, int32_t* type) {
    return guarded([&]() -> int32_t {
        INode* node = find_node(map, name);
        if (!node) return GC_ERR_ERROR;
        if (type) *type = static_cast<int32_t>(node->GetPrincipalInterfaceType());
        return 0;
    });
}

int32_t get_node_visibility(const NodeMapHolder& map, const char* name, int32_t* visibility) {
    return guarded([&]() -> int32_t {
        INode* node = find_node(map, name);
        if (!node) return GC_ERR_ERROR;
        if (visibility) *visibility = static_cast<int32_t>(node->GetVisibility());
        return 0;
    });
}

int32_t get_node_info(const NodeMapHolder& map, const char* name, jx_node_info* info) {
    if (!info || !name) return GC_ERR_INVALID_PARAMETER;
    int32_t access = 0, type = 0, visibility = Invisible;
    // Access and type must be known before anything is stored, so a missing node leaves *info
    // untouched. A failed visibility query is milder: the node is reported as Invisible and the
    // call goes on.
    if (int32_t status = get_node_access(map, name, &access)) return status;
    if (int32_t status = get_node_type(map, name, &type)) return status;
    int32_t status = get_node_visibility(map, name, &visibility);
    if (status != 0) visibility = Invisible;
    // These fields are filled before the value is read. If that read fails, its status is returned
    // but access, type and visibility are still usable.
    info->access = access;
    info->type = type;
    info->visibility = visibility;
    switch (type) {
    case intfIInteger:
        return get_integer_feature(map, name, &info->value.i, &info->min.i, &info->max.i, &info->inc.i);
    case intfIFloat: return get_float_feature(map, name, &info->value.f, &info->min.f, &info->max.f, &info->inc.f);
    case intfIEnumeration:
    case intfIBoolean: {
        EnumEntryList entries;
        status = get_enum_entries(map, name, nullptr, nullptr, entries);
        if (status == 0) {
            // For an enumeration, these two numbers are what a caller needs to allocate the
            // records and name buffers for get_enum_array. The current value is not reported here.
            info->min.e.longest_name = longest_entry_name(entries);
            info->min.e.entry_count = static_cast<uint32_t>(entries.size());
        }
        return status;
    }
    default: return status;
    }
}

int32_t get_enum_array(const NodeMapHolder& map, const char* name, jx_enum_text* current, jx_enum_entry** entries,
                       uint32_t* count) {
    if (!current || !name || !entries || !count) return GC_ERR_INVALID_PARAMETER;
    if (!map._IsValid()) return GC_ERR_ERROR;
    std::string current_name;
    int64_t current_value = 0;
    EnumEntryList list;
    if (int32_t status = get_enum_entries(map, name, &current_name, &current_value, list)) return status;
    const uint32_t n = static_cast<uint32_t>(list.size());
    // This is the sizing step: a call with *count = 0 learns the number of entries and gets
    // GC_ERR_BUFFER_TOO_SMALL. It precedes the name checks, so current needs no buffer yet.
    if (*count < n || (n > 0 && !*entries)) {
        *count = n;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    // Every name must fit its buffer before anything is written.
    auto fits = [](const jx_enum_entry& record, const std::string& text) {
        return record.name && text.size() + 1 <= record.name_length;
    };
    // name_length is read here as the capacity of each buffer, terminator included. One name that
    // does not fit stops the whole copy, so the caller's records stay unchanged.
    bool all_fit = fits(*current, current_name);
    for (uint32_t i = 0; i < n && all_fit; ++i) all_fit = fits((*entries)[i], list[i].symbolic);
    *count = n;
    if (!all_fit) return GC_ERR_BUFFER_TOO_SMALL;
    auto fill = [](jx_enum_entry& record, const std::string& text, int64_t value) {
        record.value = value;
        // On return name_length is the used length, not the capacity: "Off" in a 32-byte buffer
        // comes back as 4. A caller that reuses the records must set the capacities again before
        // the next call.
        record.name_length = static_cast<uint32_t>(text.size() + 1);
        std::memcpy(record.name, text.c_str(), text.size() + 1);
    };
    fill(*current, current_name, current_value);
    for (uint32_t i = 0; i < n; ++i) fill((*entries)[i], list[i].symbolic, list[i].value);
    return 0;
}

// state[1] tells whether the node exists and state[0] whether it is streamable. With an invalid
// map neither byte is written.
int32_t get_node_state(const NodeMapHolder& map, const char* name, uint8_t state[2]) {
    if (!map._IsValid() || !state) return GC_ERR_ERROR;
    return guarded([&]() -> int32_t {
        INode* node = find_node(map, name);
        if (!node) {
            state[0] = state[1] = 0;
            return GC_ERR_ERROR;
        }
        // Set before IsStreamable is asked, so the node still counts as found if that call throws;
        // state[0] then keeps what the caller had in it.
        state[1] = 1;
        state[0] = node->IsStreamable() ? 1 : 0;
        return 0;
    });
}

}  // namespace cxp::producer
