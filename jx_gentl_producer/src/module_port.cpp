/*
 * Answers a module's port and URL queries, builds its GenApi node map from the XML behind its
 * first URL, and loads or saves its user set. The info queries end in copy_info_value, which keeps
 * one convention for size queries, short buffers and copies. The node map loader works through the
 * module's own port calls: it asks for the URL, reads the XML or opens a file, and connects the
 * port last. The user-set functions hold the caller's lock only while they look up paths and the
 * startup flag, not during the load or save itself.
 */
#include "module_port.h"

#include "gentl_base.h"
#include "feature_set.h"
#include "library.h"
#include "xml_url.h"

#include <cxp_os/profile.h>

#include <GenApi/NodeMapFactory.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace cxp::producer {
namespace {

bool ends_with_zip(const std::string& name) {
    // Five characters are the minimum, so at least one stands before the suffix and the pointer
    // arithmetic stays inside the text: "a.ZIP" matches, ".zip" alone does not.
    return name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0;
}

// Returns the bytes a value occupies, or 0 for a type that cannot be copied. A string counts its
// terminator, so even an empty one gives 1 and is never mistaken for an unsupported type.
size_t info_value_size(INFO_DATATYPE info_type, const void* value) {
    switch (info_type) {
    case INFO_DATATYPE_STRING: return std::strlen(static_cast<const char*>(value)) + 1;
    case INFO_DATATYPE_INT16:
    case INFO_DATATYPE_UINT16: return 2;
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_UINT32: return 4;
    case INFO_DATATYPE_INT64:
    case INFO_DATATYPE_UINT64:
    case INFO_DATATYPE_FLOAT64:
    case INFO_DATATYPE_PTR:
    case INFO_DATATYPE_SIZET: return 8;
    case INFO_DATATYPE_BOOL8: return 1;
    default: return 0;
    }
}

}  // namespace

// With a null buffer only the needed size is reported; type is written only together with the
// data. For example, "abc" needs 4 bytes: a call with *size 3 copies nothing, sets *size to 4 and
// returns GC_ERR_BUFFER_TOO_SMALL, so the caller can retry.
int32_t copy_info_value(INFO_DATATYPE info_type, INFO_DATATYPE* type, const void* value, void* buffer, size_t* size) {
    if (!type || !size || !value) return GC_ERR_INVALID_PARAMETER;
    const size_t length = info_value_size(info_type, value);
    if (length == 0) return GC_ERR_NOT_IMPLEMENTED;
    if (!buffer) {
        *size = length;
        return GC_ERR_SUCCESS;
    }
    if (*size < length) {
        *size = length;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, value, length);
    *size = length;
    *type = info_type;
    return GC_ERR_SUCCESS;
}

// A null text is refused as an invalid parameter by the value check in copy_info_value, so an
// identity field left null gives an error and not an empty string.
int32_t copy_info_string(const char* text, INFO_DATATYPE* type, void* buffer, size_t* size) {
    return copy_info_value(INFO_DATATYPE_STRING, type, text, buffer, size);
}


int32_t module_port_info(const PortIdentity& identity, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    // The address of the by-value parameter is enough here, because the copy is finished before
    // the lambda returns.
    auto flag = [&](bool8_t value) { return copy_info_value(INFO_DATATYPE_BOOL8, type, &value, buffer, size); };
    switch (cmd) {
    case PORT_INFO_ID: return copy_info_string(identity.id, type, buffer, size);
    case PORT_INFO_VENDOR: return copy_info_string(identity.vendor, type, buffer, size);
    case PORT_INFO_MODEL: return copy_info_string(identity.model, type, buffer, size);
    case PORT_INFO_TLTYPE: return copy_info_string(identity.tl_type, type, buffer, size);
    case PORT_INFO_MODULE: return copy_info_string(identity.module, type, buffer, size);
    case PORT_INFO_LITTLE_ENDIAN: return flag(identity.big_endian ? 0 : 1);
    case PORT_INFO_BIG_ENDIAN: return flag(identity.big_endian ? 1 : 0);
    case PORT_INFO_ACCESS_READ: return flag(1);
    case PORT_INFO_ACCESS_WRITE: return flag(1);
    case PORT_INFO_ACCESS_NA: return flag(0);
    case PORT_INFO_ACCESS_NI: return flag(0);
    case PORT_INFO_VERSION:
        return copy_info_string(identity.version ? identity.version : kProducerVersion, type, buffer, size);
    case PORT_INFO_PORTNAME: return copy_info_string(identity.port_name, type, buffer, size);
    // An unknown command is refused rather than answered with success and nothing written.
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

int32_t module_url_info(const std::string& producer_folder, const char* archive, uint64_t module, int32_t cmd,
                        INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    if (cmd == URL_INFO_URL) {
        size_t archive_size = 0;
        // The null buffer asks for the archive's size without reading its content. Whatever the
        // reason for a failure, the caller sees GC_ERR_NOT_AVAILABLE.
        if (read_module_zip(producer_folder, archive, nullptr, &archive_size) != GC_ERR_SUCCESS)
            return GC_ERR_NOT_AVAILABLE;
        char url[512];
        // The address is the module number in hex followed by twelve fixed digits, which puts the
        // number at bit 48 and above. Archive "a.zip" of 4096 bytes for module 2 gives
        // "local:a.zip;20000ffff0001;1000"; the length is hex too.
        std::snprintf(url, sizeof url, "local:%s;%" PRIx64 "0000ffff0001;%zx", archive, module, archive_size);
        return copy_info_string(url, type, buffer, size);
    }
    // The schema and file version commands have consecutive values, so one range test covers them,
    // and each part answers 1.
    if (cmd >= URL_INFO_SCHEMA_VER_MAJOR && cmd <= URL_INFO_FILE_VER_SUBMINOR) {
        const int32_t one = 1;
        return copy_info_value(INFO_DATATYPE_INT32, type, &one, buffer, size);
    }
    return GC_ERR_NOT_IMPLEMENTED;
}

// The folder must already end with '/', since nothing is inserted between the two parts.
std::string module_xml_folder(const std::string& producer_folder) { return producer_folder + "xml/cxp/"; }

// Follows the same size convention as copy_info_value: a null buffer asks for the size, and a
// short one gets the needed size back. An I/O error leaves *size as the caller set it.
int32_t read_module_zip(const std::string& producer_folder, const char* name, void* buffer, size_t* size) {
    if (!name || !size) return GC_ERR_INVALID_PARAMETER;
    const std::string path = module_xml_folder(producer_folder) + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    int32_t status = GC_ERR_SUCCESS;
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
    if (end < 0) {
        status = GC_ERR_IO;
    } else {
        const size_t file_size = static_cast<size_t>(end);
        if (!buffer) {
            *size = file_size;
        } else if (*size < file_size) {
            *size = file_size;
            status = GC_ERR_BUFFER_TOO_SMALL;
        } else if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(buffer, 1, file_size, f) != file_size) {
            // The size query moved the position to the end, so the read must first seek back to
            // the start.
            status = GC_ERR_IO;
        } else {
            *size = file_size;
        }
    }
    std::fclose(f);
    return status;
}

// Every failure returns a map with nothing loaded, so callers test the map's validity and not a
// status. The messages argument changes only what is logged. The connected map keeps using the
// port, which must therefore outlive it.
GenApi::CNodeMapRef load_node_map_from_url(ModulePort& module, int kind, GenApi::IPort* port, LoaderMessages messages) {
    GenApi::CNodeMapRef empty("Device");
    const bool device = messages == LoaderMessages::device;
    // The device loader's error line for a failed step; the empty map in every case.
    auto failed = [&](const char* text) {
        if (device) GENTL_LOGN(LOG_ERROR, "%s", text);
        return empty;
    };
    try {
        GenApi::CNodeMapRef map("Device");
        uint32_t count = 0;
        if (module.port_num_urls(kind, &count) != GC_ERR_SUCCESS || count == 0) return empty;

        std::vector<char> url(4096, '\0');
        size_t url_size = url.size();
        INFO_DATATYPE type = 0;
        if (module.port_url_info(kind, 0, URL_INFO_URL, &type, url.data(), &url_size) != GC_ERR_SUCCESS)
            return failed("Get url info error\n");
        // Forces a terminator at the end of the buffer, so parsing cannot run past it even if the
        // module filled it completely.
        url.back() = '\0';

        const std::optional<XmlUrl> parsed = parse_xml_url(url.data());
        if (!parsed) return failed("Bad url\n");
        const std::string& xml_name = parsed->location;
        if (parsed->scheme == XmlUrl::Scheme::local) {
            const size_t length = static_cast<size_t>(parsed->length);
            // The extra byte holds the terminator that loading as plain XML text needs; the ZIP
            // loader gets the length without it. The nothrow form turns a failed allocation into a
            // logged message.
            std::unique_ptr<char[]> bytes(new (std::nothrow) char[length + 1]);
            if (!bytes) return failed("New buffer error\n");
            size_t read_size = length;
            const int32_t read = module.port_read(kind, parsed->address, bytes.get(), &read_size);
            // A successful but short read counts as a failure too and is logged as GC_ERR_IO,
            // since partial XML must not reach the parser.
            if (read != GC_ERR_SUCCESS || read_size != length) {
                if (device) GENTL_LOGN(LOG_ERROR, "Read xml error:%d\n", read != GC_ERR_SUCCESS ? read : GC_ERR_IO);
                return empty;
            }
            bytes[length] = '\0';
            if (ends_with_zip(xml_name))
                map._LoadXMLFromZIPData(bytes.get(), length);
            else
                map._LoadXMLFromString(GenApi::gcstring(bytes.get()));
        } else {
            // The URL may come from a camera: only a regular file is read, and the reading is logged.
            std::error_code error;
            if (!std::filesystem::is_regular_file(xml_name, error)) {
                GENTL_LOGN(LOG_ERROR, "xml url names no regular file: %s\n", xml_name.c_str());
                if (device) GENTL_LOGN(LOG_ERROR, "Read xml error:%d\n", GC_ERR_IO);
                return empty;
            }
            GENTL_LOGN(LOG_INFO, "loading xml from file %s\n", xml_name.c_str());
            if (ends_with_zip(xml_name))
                map._LoadXMLFromZIPFile(xml_name.c_str());
            else
                map._LoadXMLFromFile(xml_name.c_str());
        }
        // Set only once the XML has loaded, because the GenApi loaders report bad content by
        // throwing, which skips this line.
        module.set_xml_file_name(kind, xml_name);

        std::vector<char> port_name(4096, '\0');
        size_t name_size = port_name.size();
        if (module.port_info(kind, PORT_INFO_PORTNAME, &type, port_name.data(), &name_size) != GC_ERR_SUCCESS)
            return failed("Get PortName Error\n");
        port_name.back() = '\0';
        // The port is attached to the XML's port node of this name; if there is no match, the
        // loaded map is dropped and the empty one returned.
        if (!map._Connect(port, GenApi::gcstring(port_name.data()))) return failed("Connect Port Error\n");
        return map;
    } catch (const std::exception& error) {
        if (device)
            GENTL_LOGN(LOG_ERROR, "%s\n", error.what());
        else
            GENTL_LOGN(LOG_ERROR, "Exception:alloc node map error\n");
        return empty;
    } catch (...) {
        GENTL_LOGN(LOG_ERROR, "Exception:alloc node map error\n");
        return empty;
    }
}

// When place_of finds no place, there is nothing to load and the call succeeds. With read_ini the
// stored flag replaces the use argument and is mirrored in control.startup; without it, control
// stays untouched.
int32_t load_user_set(void* module, CGentlCritical& lock, const UserSetPlaceOf& place_of, UserSetControl& control,
                      bool read_ini, bool use) {
    UserSetPlace place;
    {
        CGenTLAutoLock hold(&lock);
        if (!place_of(&place)) return GC_ERR_SUCCESS;
        if (read_ini) {
            // A missing key reads as 0 and so selects the default file; a stored "1" selects the
            // user file.
            use = cxp::os::read_profile_int(place.settings_path, "SystemInfo", place.key, 0) != 0;
            control.startup = use ? 1 : 0;
        }
    }
    const int32_t status = genapi_load_ini(module, use ? place.user_file : place.default_file);
    GENTL_LOGN(LOG_INFO, "UserSet load %s(%d)\n", (use ? place.user_name : place.default_name).c_str(), status);
    return status;
}

// The startup flag and the file are handled separately: write_ini stores the flag whatever save
// says, but the file is written only when save and enable are both set. With write_ini and save
// true and enable false, "0" is stored and no file is saved.
int32_t save_user_set(void* module, CGentlCritical& lock, const UserSetPlaceOf& place_of, bool write_ini,
                      bool enable, bool save) {
    UserSetPlace place;
    {
        CGenTLAutoLock hold(&lock);
        if (!place_of(&place)) return GC_ERR_SUCCESS;
        if (write_ini) cxp::os::write_profile_string(place.settings_path, "SystemInfo", place.key, enable ? "1" : "0");
    }
    if (!(save && enable)) return GC_ERR_SUCCESS;
    return genapi_save_ini(module, place.user_file);
}

}  // namespace cxp::producer
