// The node interfaces of the GenICam node-map library (INode, IValue, IInteger, ..., INodeMap, IPort).
#pragma once

#include <GenApi/Types.h>

#include <cxp_os/critical_section.h>

#include <cstdint>
#include <vector>

namespace GenApi {

struct INode;
struct IValue;
struct INodeMap;
struct IEnumEntry;
class CNodeCallback;

using node_vector = std::vector<INode*>;
using value_vector = std::vector<IValue*>;
using NodeList_t = node_vector;
using FeatureList_t = value_vector;
using StringList_t = gcstring_vector;
using CallbackHandleType = intptr_t;

// Recursive lock guarding one node map (the suite's critical section under GenApi's name). Node reads and
// writes, port accesses and node callbacks run inside it.
class CLock {
public:
    void Lock() { m_.lock(); }
    void Unlock() { m_.unlock(); }
    bool TryLock() { return m_.try_lock(); }
    // BasicLockable, so std::lock_guard<CLock> works as well.
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    cxp::os::CriticalSection m_;
};

class AutoLock {
public:
    explicit AutoLock(CLock& lock) : lock_(lock) { lock_.Lock(); }
    ~AutoLock() { lock_.Unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    CLock& lock_;
};

struct IBase {
    virtual ~IBase() = default;
    virtual EAccessMode GetAccessMode() const = 0;
};

struct INode : virtual IBase {
    virtual gcstring GetName(bool FullQualified = false) const = 0;
    virtual ENameSpace GetNameSpace() const = 0;
    virtual EVisibility GetVisibility() const = 0;
    virtual void InvalidateNode() = 0;
    virtual bool IsCachable() const = 0;
    virtual ECachingMode GetCachingMode() const = 0;
    virtual int64_t GetPollingTime() const = 0;
    virtual gcstring GetToolTip() const = 0;
    virtual gcstring GetDescription() const = 0;
    virtual gcstring GetDisplayName() const = 0;
    virtual gcstring GetDeviceName() const = 0;
    virtual gcstring GetEventID() const = 0;
    virtual bool IsStreamable() const = 0;
    virtual EInterfaceType GetPrincipalInterfaceType() const = 0;
    // Nodes this node reads its value, range or state from.
    virtual void GetChildren(NodeList_t& Children) const = 0;
    // The callback object is kept by the node map; it is destroyed with the map or on deregistration.
    virtual CallbackHandleType RegisterCallback(CNodeCallback* pCallback) = 0;
    virtual bool DeregisterCallback(CallbackHandleType hCallback) = 0;
    virtual INodeMap* GetNodeMap() const = 0;
};

struct IValue : virtual IBase {
    virtual INode* GetNode() = 0;
    virtual gcstring ToString(bool Verify = false, bool IgnoreCache = false) = 0;
    virtual void FromString(const gcstring& ValueStr, bool Verify = true) = 0;
    virtual bool IsValueCacheValid() const = 0;
};

struct IInteger : virtual IValue {
    virtual void SetValue(int64_t Value, bool Verify = true) = 0;
    virtual int64_t GetValue(bool Verify = false, bool IgnoreCache = false) = 0;
    virtual int64_t GetMin() = 0;
    virtual int64_t GetMax() = 0;
    virtual EIncMode GetIncMode() = 0;
    virtual int64_t GetInc() = 0;
    virtual ERepresentation GetRepresentation() = 0;
    virtual gcstring GetUnit() = 0;
    IInteger& operator=(int64_t Value) { SetValue(Value); return *this; }
    int64_t operator()() { return GetValue(); }
    int64_t operator*() { return GetValue(); }
};

struct IFloat : virtual IValue {
    virtual void SetValue(double Value, bool Verify = true) = 0;
    virtual double GetValue(bool Verify = false, bool IgnoreCache = false) = 0;
    virtual double GetMin() = 0;
    virtual double GetMax() = 0;
    virtual bool HasInc() = 0;
    virtual EIncMode GetIncMode() = 0;
    // Throws when the node has no increment.
    virtual double GetInc() = 0;
    virtual ERepresentation GetRepresentation() = 0;
    virtual gcstring GetUnit() const = 0;
    virtual EDisplayNotation GetDisplayNotation() const = 0;
    virtual int64_t GetDisplayPrecision() const = 0;
    IFloat& operator=(double Value) { SetValue(Value); return *this; }
    double operator()() { return GetValue(); }
    double operator*() { return GetValue(); }
};

struct IBoolean : virtual IValue {
    virtual void SetValue(bool Value, bool Verify = true) = 0;
    virtual bool GetValue(bool Verify = false, bool IgnoreCache = false) const = 0;
    IBoolean& operator=(bool Value) { SetValue(Value); return *this; }
    bool operator()() const { return GetValue(); }
};

struct IString : virtual IValue {
    virtual void SetValue(const gcstring& Value, bool Verify = true) = 0;
    virtual gcstring GetValue(bool Verify = false, bool IgnoreCache = false) = 0;
    virtual int64_t GetMaxLength() = 0;
    IString& operator=(const gcstring& Value) { SetValue(Value); return *this; }
    gcstring operator()() { return GetValue(); }
    gcstring operator*() { return GetValue(); }
};

struct ICommand : virtual IValue {
    virtual void Execute(bool Verify = true) = 0;
    virtual bool IsDone(bool Verify = true) = 0;
    void operator()() { Execute(); }
};

struct IRegister : virtual IValue {
    virtual void Set(const uint8_t* pBuffer, int64_t Length, bool Verify = true) = 0;
    virtual void Get(uint8_t* pBuffer, int64_t Length, bool Verify = false, bool IgnoreCache = false) = 0;
    virtual int64_t GetLength() = 0;
    virtual int64_t GetAddress() = 0;
};

struct ICategory : virtual IValue {
    virtual void GetFeatures(FeatureList_t& Features) const = 0;
};

struct IEnumEntry : virtual IValue {
    virtual int64_t GetValue() = 0;
    virtual gcstring GetSymbolic() const = 0;
    virtual double GetNumericValue() = 0;
    virtual bool IsSelfClearing() = 0;
};

struct IEnumeration : virtual IValue {
    // Symbolic names of the available entries, in the order of the description file.
    virtual void GetSymbolics(StringList_t& Symbolics) = 0;
    // All entry nodes, in the order of the description file.
    virtual void GetEntries(NodeList_t& Entries) = 0;
    virtual void SetIntValue(int64_t Value, bool Verify = true) = 0;
    virtual int64_t GetIntValue(bool Verify = false, bool IgnoreCache = false) = 0;
    virtual IEnumEntry* GetEntryByName(const gcstring& Symbolic) = 0;
    virtual IEnumEntry* GetEntry(int64_t IntValue) = 0;
    // Null when the current value matches no entry.
    virtual IEnumEntry* GetCurrentEntry(bool Verify = false, bool IgnoreCache = false) = 0;
    IEnumeration& operator=(const gcstring& Symbolic) { FromString(Symbolic); return *this; }
};

// Register access of a device; the node map calls it on the caller's thread, inside the map's lock.
struct IPort : virtual IBase {
    virtual void Read(void* pBuffer, int64_t Address, int64_t Length) = 0;
    virtual void Write(const void* pBuffer, int64_t Address, int64_t Length) = 0;
};

struct INodeMap {
    virtual ~INodeMap() = default;
    virtual void GetNodes(NodeList_t& Nodes) const = 0;
    // Null for an unknown name; never throws.
    virtual INode* GetNode(const gcstring& Name) const = 0;
    virtual void InvalidateNodes() const = 0;
    // Connects a port to the Port node of that name; false when there is none.
    virtual bool Connect(IPort* pPort, const gcstring& PortName) const = 0;
    virtual bool Connect(IPort* pPort) const = 0;
    virtual gcstring GetDeviceName() = 0;
    virtual void Poll(int64_t ElapsedTime) = 0;
    virtual CLock& GetLock() const = 0;
    virtual uint64_t GetNumNodes() const = 0;
};

// Callback registered on a node; called after a change of the node (or of a node it depends on).
class CNodeCallback {
public:
    CNodeCallback(INode* pNode, ECallbackType Type) : node_(pNode), type_(Type) {}
    virtual ~CNodeCallback() = default;
    virtual void operator()(ECallbackType CallbackType) const = 0;
    virtual void Destroy() { delete this; }
    INode* GetNode() { return node_; }
    ECallbackType GetCallbackType() const { return type_; }

protected:
    INode* node_;
    ECallbackType type_;
};

class Function_NodeCallback : public CNodeCallback {
public:
    using Function = void (*)(INode*);
    Function_NodeCallback(INode* pNode, Function f, ECallbackType Type) : CNodeCallback(pNode, Type), f_(f) {}
    void operator()(ECallbackType CallbackType) const override {
        if (f_ && CallbackType == type_) f_(node_);
    }

private:
    Function f_;
};

template <class Client, class Member>
class Member_NodeCallback : public CNodeCallback {
public:
    Member_NodeCallback(INode* pNode, Client& c, Member m, ECallbackType Type)
        : CNodeCallback(pNode, Type), c_(c), m_(m) {}
    void operator()(ECallbackType CallbackType) const override {
        if (m_ && CallbackType == type_) (c_.*m_)(node_);
    }

private:
    Client& c_;
    Member m_;
};

inline CallbackHandleType Register(INode* pNode, void (*function)(INode*),
                                   ECallbackType CallbackType = cbPostInsideLock) {
    if (!pNode) return 0;
    return pNode->RegisterCallback(new Function_NodeCallback(pNode, function, CallbackType));
}

template <class Client, class Member>
CallbackHandleType Register(INode* pNode, Client& c, Member m, ECallbackType CallbackType = cbPostInsideLock) {
    if (!pNode) return 0;
    return pNode->RegisterCallback(new Member_NodeCallback<Client, Member>(pNode, c, m, CallbackType));
}

inline bool Deregister(INode* pNode, CallbackHandleType h) { return pNode && pNode->DeregisterCallback(h); }

inline bool IsReadable(EAccessMode m) { return m == RO || m == RW; }
inline bool IsWritable(EAccessMode m) { return m == WO || m == RW; }
inline bool IsImplemented(EAccessMode m) { return m != NI; }
inline bool IsAvailable(EAccessMode m) { return m != NI && m != NA; }
inline bool IsReadable(const IBase* p) { return p && IsReadable(p->GetAccessMode()); }
inline bool IsWritable(const IBase* p) { return p && IsWritable(p->GetAccessMode()); }
inline bool IsImplemented(const IBase* p) { return p && IsImplemented(p->GetAccessMode()); }
inline bool IsAvailable(const IBase* p) { return p && IsAvailable(p->GetAccessMode()); }

}  // namespace GenApi
