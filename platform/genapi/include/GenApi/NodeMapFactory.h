// Loading of GenICam description files (XML text, XML file, zipped XML in memory or in a file).
#pragma once

#include <GenApi/Interfaces.h>

#include <cstddef>
#include <memory>

namespace GenApi {

enum EContentType { ContentType_Auto = 0, ContentType_Xml = 1, ContentType_ZippedXml = 2 };
enum ECacheUsage_t { CacheUsage_Automatic = 0, CacheUsage_Ignore = 1, CacheUsage_ForceWrite = 2, CacheUsage_ForceRead = 3 };

// Bounds applied to every description from outside.
struct LoadLimits {
    static constexpr size_t kMaxInputBytes = 64u << 20;   // a file or a memory block
    static constexpr size_t kMaxXmlBytes = 64u << 20;     // XML after decompression
    static constexpr size_t kMaxZipRatio = 200;           // decompressed / compressed
    static constexpr int kMaxElementDepth = 64;            // nesting of XML elements
    static constexpr size_t kMaxFormulaLength = 16384;    // characters of one formula
    static constexpr int kMaxFormulaDepth = 128;           // nesting inside one formula
    // Run-time nesting budget of one access: each node-to-node step costs 4, each formula its nesting
    // height. Bounds the stack that a deep or cyclic description can use.
    static constexpr int kMaxEvaluationDepth = 1024;
    // Node-to-node steps of one access (a description whose references fan out and meet again many
    // times over could otherwise take exponential time).
    static constexpr long kMaxEvaluationSteps = 1000000;
};

// Reads a description once (the constructor checks and, for zipped content, unpacks it) and creates
// node maps from it. Unpacked descriptions are kept in a small process-wide cache (CacheUsage_Automatic)
// keyed by the content, so that the same archive is unpacked once; ClearCache empties it.
class CNodeMapFactory {
public:
    CNodeMapFactory();
    // ContentType_Xml: XML text; ContentType_ZippedXml: a zip archive holding the XML; ContentType_Auto
    // tells them apart by the zip signature.
    CNodeMapFactory(EContentType ContentType, const void* pData, size_t DataSize,
                    ECacheUsage_t CacheUsage = CacheUsage_Automatic);
    CNodeMapFactory(EContentType ContentType, const gcstring& FileName,
                    ECacheUsage_t CacheUsage = CacheUsage_Automatic);
    ~CNodeMapFactory();
    CNodeMapFactory(const CNodeMapFactory&);
    CNodeMapFactory& operator=(const CNodeMapFactory&);

    bool IsEmpty() const;
    // A new node map; the caller owns it (hand it to a CNodeMapRef). Throws on a malformed description.
    INodeMap* CreateNodeMap(const gcstring& DeviceName = "Device", bool DeleteData = true);

    static void GetSupportedSchemaVersions(gcstring_vector& SchemaVersions);
    static void ClearCache();

private:
    std::shared_ptr<const std::string> xml_;
};

}  // namespace GenApi
