// Enumerations and their entries.
#pragma once

#include "node_map.h"

namespace GenApi::detail {

// One named value of an enumeration. Its getters return fields filled from the description and
// take no lock; the class offers no setter for them.
class EnumEntryNode : public Node, public virtual IEnumEntry {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIEnumEntry; }
    EAccessMode baseAccess() override { return RO; }
    int64_t GetValue() override { return value_; }
    gcstring GetSymbolic() const override { return symbolic_; }
    // Falls back to the integer, so an entry with Value 4 and no NumericValue gives 4.0. The flag
    // is needed because 0 is a valid NumericValue.
    double GetNumericValue() override { return hasNumeric_ ? numeric_ : static_cast<double>(value_); }
    bool IsSelfClearing() override { return selfClearing_; }
    gcstring ToString(bool, bool) override { return symbolic_; }
    int64_t rdInt(bool) override { return value_; }

    std::string symbolic_;
    int64_t value_ = 0;
    double numeric_ = 0;
    bool hasNumeric_ = false;
    bool selfClearing_ = false;
};

// The integer lives in pValue_ when that is set and in value_ otherwise. rdInt and wrInt are the
// unchecked inner access; the public calls add locking and the access and entry checks.
class EnumerationNode : public Node, public virtual IEnumeration {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIEnumeration; }
    EAccessMode baseAccess() override;
    void GetSymbolics(StringList_t& Symbolics) override;
    void GetEntries(NodeList_t& Entries) override;
    void SetIntValue(int64_t Value, bool Verify = true) override;
    int64_t GetIntValue(bool Verify = false, bool IgnoreCache = false) override;
    IEnumEntry* GetEntryByName(const gcstring& Symbolic) override;
    IEnumEntry* GetEntry(int64_t IntValue) override;
    IEnumEntry* GetCurrentEntry(bool Verify = false, bool IgnoreCache = false) override;
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    EnumEntryNode* entryByValue(int64_t v) const;
    EnumEntryNode* entryByName(std::string_view s) const;

    // In the description's order, which decides ties in entryByValue and entryByName. The nodes
    // come from NodeBuilder::make, and this class does not delete them.
    std::vector<EnumEntryNode*> entries_;
    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    // Tells a description that gives the value 0 from one that gives no value at all; baseAccess
    // depends on it.
    bool hasValue_ = false;
};

}  // namespace GenApi::detail
