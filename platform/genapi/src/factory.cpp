/*
 * Turns a description, plain or zipped, from memory or from a file, into XML text and builds node
 * maps from it. prepare is the common path of the loading constructors: it checks the size,
 * settles the content type and unpacks archives, by way of a cache shared by the whole process.
 * CNodeMapFactory keeps the text and can build several maps from it, each handed over to the
 * caller. CNodeMapRef owns at most one map, forwards calls to it, and throws when it has none or
 * when a second one is loaded before _Destroy.
 */
#include "loader.h"
#include "unzip.h"

#include <GenApi/NodeMapRef.h>

#include <fstream>
#include <list>
#include <mutex>
#include <sys/stat.h>

namespace GenApi {

using GenICam::AccessException;
using GenICam::RuntimeException;

namespace {

// Tests for the signature of a ZIP local file header. The length comes first so that a short or
// null buffer is never read.
bool isZip(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return n >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4;
}

// Unpacked archives by content, so that an archive is unpacked once per process.
class XmlCache {
public:
    static XmlCache& instance() {
        static XmlCache c;
        return c;
    }
    std::shared_ptr<const std::string> get(const uint8_t* data, size_t size) {
        // The hash runs over the whole archive, so it is computed before the mutex is taken and
        // other threads are not held up by it.
        const Key k = keyOf(data, size);
        std::lock_guard<std::mutex> l(m_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == k) {
                // Moves the hit to the front, which makes the tail the least recently used entry.
                // Splicing keeps the iterator valid, so it can still be read on the next line.
                entries_.splice(entries_.begin(), entries_, it);
                // The caller shares ownership, so the text outlives its eviction from the cache or
                // a call to clear.
                return it->second;
            }
        }
        return nullptr;
    }
    void put(const uint8_t* data, size_t size, std::shared_ptr<const std::string> xml) {
        const Key k = keyOf(data, size);
        std::lock_guard<std::mutex> l(m_);
        entries_.emplace_front(k, std::move(xml));
        while (entries_.size() > kEntries) entries_.pop_back();
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        entries_.clear();
    }

private:
    // With eight texts held, storing a ninth drops the one that was used longest ago.
    static constexpr size_t kEntries = 8;
    struct Key {
        size_t size;
        uint64_t fnv;
        bool operator==(const Key& o) const { return size == o.size && fnv == o.fnv; }
    };
    static Key keyOf(const uint8_t* d, size_t n) {
        uint64_t h = 1469598103934665603ull;
        for (size_t k = 0; k < n; ++k) h = (h ^ d[k]) * 1099511628211ull;
        return {n, h};
    }
    std::mutex m_;
    std::list<std::pair<Key, std::shared_ptr<const std::string>>> entries_;
};

std::shared_ptr<const std::string> prepare(EContentType type, const void* data, size_t size, ECacheUsage_t cache) {
    // A null pointer is accepted only together with size zero.
    if (!data && size) throw GenICam::InvalidArgumentException("null description data");
    // Checked before the input is hashed, copied or unpacked, so an oversized one costs nothing.
    if (size > LoadLimits::kMaxInputBytes) throw RuntimeException("description larger than the limit");
    // Anything without the ZIP signature is taken as plain XML, and it is left to the parser to
    // reject it.
    if (type == ContentType_Auto) type = isZip(data, size) ? ContentType_ZippedXml : ContentType_Xml;
    // Plain XML is copied and bypasses the cache, since there is no unpacking to save. The copy
    // lets the caller release its buffer.
    if (type == ContentType_Xml) return std::make_shared<const std::string>(static_cast<const char*>(data), size);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // CacheUsage_Ignore skips both the lookup and the store; every other setting does both.
    const bool useCache = cache != CacheUsage_Ignore;
    if (useCache)
        if (auto hit = XmlCache::instance().get(bytes, size)) return hit;
    // The cache's mutex is not held here, so lookups by other threads go on during a long unpack.
    auto xml = std::make_shared<const std::string>(detail::unzipDescription(bytes, size));
    if (useCache) XmlCache::instance().put(bytes, size, xml);
    return xml;
}

std::string readFile(const std::string& name) {
    struct stat st {};
    // Refuses directories, devices and pipes, whose reported size does not tell how much can be
    // read.
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw RuntimeException("cannot open description file '" + name + "'");
    // The size is tested before the buffer of that size is allocated.
    if (static_cast<uint64_t>(st.st_size) > LoadLimits::kMaxInputBytes)
        throw RuntimeException("description file '" + name + "' is larger than the limit");
    std::ifstream f(name, std::ios::binary);
    if (!f) throw RuntimeException("cannot open description file '" + name + "'");
    std::string data(static_cast<size_t>(st.st_size), '\0');
    f.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file that shrank after stat would otherwise leave zero bytes at the end of the text.
    if (static_cast<size_t>(f.gcount()) != data.size()) throw RuntimeException("cannot read description file '" + name + "'");
    return data;
}

}  // namespace

CNodeMapFactory::CNodeMapFactory() = default;
CNodeMapFactory::~CNodeMapFactory() = default;
// A copy shares the immutable text with the original, so copying a factory is cheap.
CNodeMapFactory::CNodeMapFactory(const CNodeMapFactory&) = default;
CNodeMapFactory& CNodeMapFactory::operator=(const CNodeMapFactory&) = default;

CNodeMapFactory::CNodeMapFactory(EContentType type, const void* data, size_t size, ECacheUsage_t cache)
    : xml_(prepare(type, data, size, cache)) {}

CNodeMapFactory::CNodeMapFactory(EContentType type, const gcstring& fileName, ECacheUsage_t cache) {
    const std::string data = readFile(fileName.str());
    // The file's bytes may go when this constructor returns, because prepare hands back a text of
    // its own.
    xml_ = prepare(type, data.data(), data.size(), cache);
}

bool CNodeMapFactory::IsEmpty() const { return !xml_; }

INodeMap* CNodeMapFactory::CreateNodeMap(const gcstring& deviceName, bool) {
    if (!xml_) throw RuntimeException("the node-map factory holds no description");
    // The caller owns the returned map. Every call builds a new one from the same text. The second
    // argument is ignored.
    return detail::buildNodeMap(*xml_, deviceName.str()).release();
}

void CNodeMapFactory::GetSupportedSchemaVersions(gcstring_vector& v) {
    v.clear();
    v.push_back("1.0");
    v.push_back("1.1");
}

void CNodeMapFactory::ClearCache() { XmlCache::instance().clear(); }

// ---------------------------------------------------------------- CNodeMapRef

CNodeMapRef::CNodeMapRef(const gcstring& deviceName) : deviceName_(deviceName) {}

CNodeMapRef::CNodeMapRef(INodeMap* p, const gcstring& deviceName) : deviceName_(deviceName) {
    // A null pointer gives an empty reference here and is not an error; the forwarding calls then
    // throw until a map is attached.
    if (p) map_.reset(p);
}

CNodeMapRef& CNodeMapRef::operator=(INodeMap* p) {
    attach(p);
    return *this;
}

// Takes ownership of p in every case. When a map is already held, p is deleted before the throw so
// that it does not leak, and the caller must not use it afterwards.
void CNodeMapRef::attach(INodeMap* p) {
    if (map_) {
        delete p;
        throw RuntimeException("Node map already created");
    }
    map_.reset(p);
}

// The single gate of the forwarding calls, which turns use without a map into an exception instead
// of a null dereference.
INodeMap& CNodeMapRef::checked() const {
    if (!map_) throw AccessException("Feature not present (reference not valid)");
    return *map_;
}

// Empties the reference, after which another description can be loaded. References obtained from
// the old map are then invalid.
void CNodeMapRef::_Destroy() { map_.reset(); }

void CNodeMapRef::_LoadXMLFromFile(const gcstring& name) {
    // attach makes the same test, but only after the file has been read and the map built. Testing
    // first spares that work; the other loaders do the same.
    if (map_) throw RuntimeException("Node map already created");
    // The content type is fixed, so a zipped file is not detected here and has to go through
    // _LoadXMLFromZIPFile.
    attach(CNodeMapFactory(ContentType_Xml, name).CreateNodeMap(deviceName_));
}

void CNodeMapRef::_LoadXMLFromZIPFile(const gcstring& name) {
    if (map_) throw RuntimeException("Node map already created");
    attach(CNodeMapFactory(ContentType_ZippedXml, name).CreateNodeMap(deviceName_));
}

void CNodeMapRef::_LoadXMLFromZIPData(const void* data, size_t size) {
    if (map_) throw RuntimeException("Node map already created");
    attach(CNodeMapFactory(ContentType_ZippedXml, data, size).CreateNodeMap(deviceName_));
}

void CNodeMapRef::_LoadXMLFromString(const gcstring& xml) {
    if (map_) throw RuntimeException("Node map already created");
    attach(CNodeMapFactory(ContentType_Xml, xml.c_str(), xml.size()).CreateNodeMap(deviceName_));
}

void CNodeMapRef::_GetSupportedSchemaVersions(gcstring_vector& v) const { CNodeMapFactory::GetSupportedSchemaVersions(v); }

gcstring CNodeMapRef::_GetDeviceName() const { return checked().GetDeviceName(); }

void CNodeMapRef::_Poll(int64_t elapsed) { checked().Poll(elapsed); }

// Empties the cache of the whole process, not just of this reference. It needs no map, and neither
// does _GetSupportedSchemaVersions.
void CNodeMapRef::_ClearXMLCache() { CNodeMapFactory::ClearCache(); }

void CNodeMapRef::_GetNodes(NodeList_t& nodes) const { checked().GetNodes(nodes); }

INode* CNodeMapRef::_GetNode(const gcstring& key) const { return checked().GetNode(key); }

bool CNodeMapRef::_Connect(IPort* port, const gcstring& name) const { return checked().Connect(port, name); }

bool CNodeMapRef::_Connect(IPort* port) const { return checked().Connect(port); }

void CNodeMapRef::_InvalidateNodes() const { checked().InvalidateNodes(); }

}  // namespace GenApi
