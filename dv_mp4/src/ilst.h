// Metadata boxes: udta with the item-list meta (mdir handler, iTunes-style items of seventeen known keys) and the
// keys-form meta (mdta handler, keys box, items referring to the keys by index).
#pragma once

#include "atom.h"

#include <string>
#include <vector>

class CMp4IlstAtom : public CMp4Atom {
public:
    CMp4IlstAtom();
    // Sets the value of the key-table row whose key name or atom code equals key; null value clears it.
    bool SetValue(const char* key, const char* value);
    bool SetValue(const char* key, const std::string* value);
    // Appends a typed item of the keys form. Types 0 and 21 copy length bytes; others a terminated string.
    bool AddItem(uint32_t key_index, const void* data, uint32_t length, int32_t data_type);
    void Write(IBaseIO& s) override;

    struct Row {
        char code[4];
        const char* name;
        bool set;
        std::string value;
    };
    struct Item {
        std::vector<uint8_t> data;
        int32_t type;
        uint32_t key_index;
        uint32_t length;
    };
    const std::vector<Row>& Rows() const { return m_rows; }

private:
    std::vector<Row> m_rows;
    std::vector<Item> m_items;
};

class CMp4KeysAtom : public CMp4Atom {
public:
    // Appends the key ("mdta" namespace when null) and returns its 1-based index.
    int32_t AddKey(const char* key, const char* name_space);
    void Write(IBaseIO& s) override;
    size_t Count() const { return m_keys.size(); }

private:
    struct Key {
        std::string key;
        std::string name_space;
    };
    int32_t m_next = 1;
    std::vector<Key> m_keys;
};

class CMp4MetaAtom : public CMp4Atom {
public:
    // Item-list form: sets a key-table row (length and type bound the value for binary types). Keys form: adds
    // the key and a typed item. False when the key or the value cannot be stored.
    bool AddItem(const char* key, const void* data, uint32_t length, int32_t data_type, const char* name_space);
    void Write(IBaseIO& s) override;

    bool keys_present = false;
    bool keys_form = false;
    CMp4IlstAtom ilst;
    CMp4KeysAtom keys;
};

class CMp4UdtaAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    CMp4MetaAtom meta;
};
