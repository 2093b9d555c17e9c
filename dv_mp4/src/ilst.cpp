/*
 * Collects metadata values and writes them as the nested boxes udta, meta, hdlr, keys and ilst.
 * CMp4MetaAtom::AddItem is the way in: keys_form decides whether a value lands in one of the fixed
 * rows or becomes a new key plus an item holding that key's index. Nothing is emitted until Write,
 * which walks the collected state and can run again, since it changes none of it. Choose keys_form
 * before the first add, because values already stored do not move.
 */
#include "ilst.h"

#include "Mp4Log.h"

#include <cstring>

using namespace box;

namespace {
struct KeyRow {
    const char* name;
    const char code[5];
};
// The code literals are split where the next letter is a hex digit: in "\xA9" "ART" the A would
// otherwise be read as part of the escape. The table order is also the order in which Write emits
// the items.
constexpr KeyRow kKeyTable[17] = {
    {"title", "\xA9nam"},     {"artist", "\xA9" "ART"}, {"album_artist", "aART"}, {"composer", "\xA9wrt"},
    {"album", "\xA9" "alb"},  {"date", "\xA9" "day"},   {"encoding_tool", "\xA9too"}, {"comment", "\xA9" "cmt"},
    {"genre", "\xA9gen"},     {"copyright", "\xA9" "cpy"}, {"grouping", "\xA9grp"},  {"lyrics", "\xA9lyr"},
    {"description", "desc"}, {"synopsis", "ldes"},     {"show", "tvsh"},         {"episode_id", "tven"},
    {"network", "tvnn"},
};
// Largest value the 32-bit item size field can describe.
constexpr uint32_t kMaxValue = 0xFFFFFFFFu - 64;
}  // namespace

CMp4IlstAtom::CMp4IlstAtom() {
    for (const auto& k : kKeyTable) {
        Row r{};
        std::memcpy(r.code, k.code, 4);
        r.name = k.name;
        r.set = false;
        m_rows.push_back(std::move(r));
    }
}

bool CMp4IlstAtom::SetValue(const char* key, const std::string* value) {
    if (!key) return false;
    for (auto& r : m_rows) {
        // The length test keeps memcmp inside a short key and keeps a longer key from matching by
        // its first four letters.
        if (std::strcmp(r.name, key) == 0 || (std::strlen(key) == 4 && std::memcmp(r.code, key, 4) == 0)) {
            if (value) {
                if (value->size() > kMaxValue) return false;
                r.value = *value;
                // An empty text still sets the row and gives an item with no bytes; a null value
                // is what clears it.
                r.set = true;
            } else {
                r.value.clear();
                r.set = false;
            }
            return true;
        }
    }
    return false;
}

bool CMp4IlstAtom::SetValue(const char* key, const char* value) {
    // The cast picks the std::string overload; a bare nullptr would fit both overloads and not
    // compile.
    if (!value) return SetValue(key, static_cast<const std::string*>(nullptr));
    const std::string v(value);
    return SetValue(key, &v);
}

bool CMp4IlstAtom::AddItem(uint32_t key_index, const void* data, uint32_t length, int32_t data_type) {
    if (!data) return false;
    Item item;
    item.type = data_type;
    item.key_index = key_index;
    const auto* p = static_cast<const uint8_t*>(data);
    if (data_type == 0 || data_type == 21) {
        // The integer item is written as exactly four bytes: any other length would be cut or over-read.
        if (data_type == 21 && length != 4) return false;
        if (length > kMaxValue) return false;
        item.data.assign(p, p + length);
        item.length = length;
    } else {
        const size_t n = std::strlen(static_cast<const char*>(data));
        if (n > kMaxValue) return false;
        item.data.assign(p, p + n);
        item.length = 0;
    }
    m_items.push_back(std::move(item));
    return true;
}

void CMp4IlstAtom::Write(IBaseIO& s) {
    // WriteBox runs each body on a counting stream first and then for real, so the lambdas must
    // emit the same bytes every time. The title "abc" gives a data box of 8 + 8 + 3 = 19 bytes, an
    // item of 27 and, alone, an ilst of 35.
    WriteBox(s, "ilst", [&](IBaseIO& s) {
        for (const auto& r : m_rows) {
            if (!r.set) continue;
            WriteBox(s, Fourcc32(r.code), [&](IBaseIO& s) {
                WriteBox(s, "data", [&](IBaseIO& s) {
                    U32(s, 1);
                    U32(s, 0);
                    Bytes(s, r.value.data(), static_cast<uint32_t>(r.value.size()));
                });
            });
        }
        for (const auto& i : m_items) {
            switch (i.type) {
            case 1:
            case 0: {
                WriteBox(s, i.key_index, [&](IBaseIO& s) {
                    WriteBox(s, "data", [&](IBaseIO& s) {
                        U32(s, 1);
                        U32(s, 0);
                        Bytes(s, i.data.data(), static_cast<uint32_t>(i.data.size()));
                    });
                });
                break;
            }
            case 21: {
                uint32_t v = 0;
                // The four bytes are in the caller's machine order; reading them as a number lets
                // U32 store it big-endian, 30 as 00 00 00 1E.
                std::memcpy(&v, i.data.data(), 4);
                WriteBox(s, i.key_index, [&](IBaseIO& s) {
                    WriteBox(s, "data", [&](IBaseIO& s) {
                        U32(s, 21);
                        U32(s, 0);
                        U32(s, v);
                    });
                });
                break;
            }
            default:
                if (!Counting(s)) MP4_ERROR("unknown meta data type:{}", i.type);
                break;
            }
        }
    });
}

int32_t CMp4KeysAtom::AddKey(const char* key, const char* name_space) {
    m_keys.push_back({key, name_space ? name_space : "mdta"});
    return m_next++;
}


void CMp4KeysAtom::Write(IBaseIO& s) {
    WriteBox(s, "keys", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, static_cast<uint32_t>(m_keys.size()));
        for (const auto& k : m_keys) {
            // The entry size counts its own four bytes and the namespace: "title" gives 5 + 8 =
            // 13.
            U32(s, static_cast<uint32_t>(k.key.size()) + 8);
            char ns[4] = {};
            std::memcpy(ns, k.name_space.data(), std::min<size_t>(4, k.name_space.size()));
            Bytes(s, ns, 4);
            Bytes(s, k.key.data(), static_cast<uint32_t>(k.key.size()));
        }
    });
}

bool CMp4MetaAtom::AddItem(const char* key, const void* data, uint32_t length, int32_t data_type,
                           const char* name_space) {
    if (!keys_form) {
        if (!data) return ilst.SetValue(key, static_cast<const char*>(nullptr));
        if (data_type == 1) return ilst.SetValue(key, static_cast<const char*>(data));
        // A binary value is bounded by its length, never read past it.
        const auto* p = static_cast<const char*>(data);
        // The value also stops at its first zero: the four bytes 'a', 'b', 0, 'c' are stored as
        // "ab".
        const std::string v(p, strnlen(p, length));
        return ilst.SetValue(key, &v);
    }
    if (!key || !data) return false;
    // The namespace field is four bytes wide; a longer one cannot be stored.
    if (name_space && std::strlen(name_space) > 4) return false;
    if (std::strlen(key) > 0xFFFF) return false;
    // Validate the item before the key is added, so that a refused item leaves no orphan key.
    if (data_type == 21 && length != 4) return false;
    if ((data_type == 0 || data_type == 21) && length > kMaxValue) return false;
    keys_present = true;
    const int32_t index = keys.AddKey(key, name_space);
    return ilst.AddItem(static_cast<uint32_t>(index), data, length, data_type);
}


void CMp4MetaAtom::Write(IBaseIO& s) {
    WriteBox(s, "meta", [&](IBaseIO& s) {
        // The item-list meta starts with version and flags; the QuickTime keys form is a plain box
        // without them.
        if (!keys_form) U32(s, 0);
        WriteBox(s, "hdlr", [&](IBaseIO& s) {
            U32(s, 0);
            U32(s, 0);
            FourCC(s, keys_form ? "mdta" : "mdir");
            FourCC(s, "appl");
            U32(s, 0);
            U32(s, 0);
            U8(s, 0);
        });
        if (keys_present) keys.Write(s);
        ilst.Write(s);
    });
}

void CMp4UdtaAtom::Write(IBaseIO& s) {
    // With nothing set, the item-list form still takes 61 bytes: 8 for udta, 12 for the meta
    // header, 33 for hdlr and 8 for an empty ilst.
    WriteBox(s, "udta", [&](IBaseIO& s) {
        meta.Write(s);
    });
}
