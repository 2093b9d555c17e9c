// Fuzz target: a description from outside, plain or zipped, loaded into a node map whose every node is
// then asked for its access mode and read. Only GenICam exceptions may come out; nothing may crash.
#include <GenApi/GenApi.h>

#include <cstdint>
#include <cstring>

namespace {

class ZeroPort : public GenApi::IPort {
public:
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }
    void Read(void* b, int64_t, int64_t n) override {
        if (n > 0 && n <= (1 << 20)) std::memset(b, 0, static_cast<size_t>(n));
    }
    void Write(const void*, int64_t, int64_t) override {}
};

void exercise(GenApi::CNodeMapRef& map) {
    ZeroPort port;
    GenApi::NodeList_t nodes;
    map._GetNodes(nodes);
    for (GenApi::INode* n : nodes)
        if (n->GetPrincipalInterfaceType() == GenApi::intfIPort) map._Connect(&port, n->GetName());
    for (GenApi::INode* n : nodes) {
        // Ranges and lengths need no read access: they are asked of every node.
        try {
            if (auto* i = dynamic_cast<GenApi::IInteger*>(n)) {
                i->GetMin();
                i->GetMax();
                i->GetInc();
            }
            if (auto* f = dynamic_cast<GenApi::IFloat*>(n)) {
                f->GetMin();
                f->GetMax();
            }
            if (auto* s = dynamic_cast<GenApi::IString*>(n)) s->GetMaxLength();
        } catch (const GenICam::GenericException&) {
        }
        try {
            if (!GenApi::IsReadable(n->GetAccessMode())) continue;
            if (auto* v = dynamic_cast<GenApi::IValue*>(n); v && n->GetPrincipalInterfaceType() != GenApi::intfICommand)
                v->ToString();
        } catch (const GenICam::GenericException&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        GenApi::CNodeMapRef map;
        GenApi::CNodeMapFactory factory(GenApi::ContentType_Auto, data, size, GenApi::CacheUsage_Ignore);
        map = factory.CreateNodeMap();
        exercise(map);
    } catch (const GenICam::GenericException&) {
    }
    return 0;
}
