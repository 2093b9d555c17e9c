// Every real camera description in the outside test data loads and every feature reads (or reports
// that it is not readable) against a zero-filled port.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace GenApi;

// A missing or unreadable directory gives an empty list instead of an exception, and the test
// below then skips.
std::vector<fs::path> cameraFiles() {
    std::vector<fs::path> files;
    const fs::path dir = fs::path(CXP_TESTDATA_DIR) / "genicam";
    std::error_code ec;
    // The overload with an error code yields the end iterator when the directory cannot be opened,
    // so the loop body does not run.
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".xml") files.push_back(e.path());
    // Directory order is unspecified; sorting keeps the order of the runs, and so of the failure
    // output, the same everywhere.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(RealFiles, EveryFileLoadsAndEveryFeatureReads) {
    const auto files = cameraFiles();
    if (files.empty()) GTEST_SKIP() << "no camera descriptions under " << CXP_TESTDATA_DIR << "/genicam";
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        CNodeMapRef map;
        ASSERT_NO_THROW(map._LoadXMLFromFile(file.string().c_str()));
        genapi_test::MemoryPort port;
        NodeList_t nodes;
        map._GetNodes(nodes);
        // Guards against a file that parses to a nearly empty map, for which the loop below would
        // pass without testing much.
        ASSERT_GT(nodes.size(), 10u);
        // Real files choose their own port names, so each port node is looked up by kind and tied
        // to the same zero-filled memory.
        for (INode* n : nodes)
            if (n->GetPrincipalInterfaceType() == intfIPort) map._Connect(&port, n->GetName());
        size_t readable = 0, notReadable = 0;
        std::vector<std::string> failures;
        for (INode* n : nodes) {
            // The access mode is asked for inside the try as well, because working it out can
            // itself read registers and throw.
            try {
                const EAccessMode m = n->GetAccessMode();
                if (!IsReadable(m)) {
                    ++notReadable;
                    continue;
                }
                // Counted before the getters run, so nodes that fail below are included in this
                // number.
                ++readable;
                // The values are discarded; what counts is that no getter throws.
                switch (n->GetPrincipalInterfaceType()) {
                    case intfICommand: dynamic_cast<ICommand*>(n)->IsDone(); break;
                    case intfIEnumeration: {
                        auto* e = dynamic_cast<IEnumeration*>(n);
                        e->GetIntValue();
                        StringList_t s;
                        e->GetSymbolics(s);
                        break;
                    }
                    case intfIInteger: {
                        auto* i = dynamic_cast<IInteger*>(n);
                        i->GetValue();
                        i->GetMin();
                        i->GetMax();
                        i->GetInc();
                        break;
                    }
                    case intfIFloat: {
                        auto* f = dynamic_cast<IFloat*>(n);
                        f->GetValue();
                        f->GetMin();
                        f->GetMax();
                        break;
                    }
                    case intfICategory: {
                        FeatureList_t fl;
                        dynamic_cast<ICategory*>(n)->GetFeatures(fl);
                        break;
                    }
                    case intfIPort: break;
                    default: dynamic_cast<IValue*>(n)->ToString(); break;
                }
            } catch (const GenICam::GenericException& e) {
                // Failures are collected so that one bad node does not hide the others in the same
                // file.
                failures.push_back(n->GetName().str() + ": " + e.GetDescription());
            }
        }
        std::string sample;
        // With 12 failures the message gives the count 12 but names the first five.
        for (size_t k = 0; k < failures.size() && k < 5; ++k) sample += "\n  " + failures[k];
        // EXPECT lets the next file run after a failure, while the ASSERT checks above end the
        // whole test.
        EXPECT_TRUE(failures.empty()) << failures.size() << " of " << readable << " readable nodes failed:" << sample;
        RecordProperty(file.filename().string() + "_readable", static_cast<int>(readable));
        (void)notReadable;
    }
}

}  // namespace
