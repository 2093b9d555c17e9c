// In-process fixture for the exported functions: a private folder of the test, the producer folder of the build,
// and a board list of the test's choosing. The instance mutex lives in the test program's runtime folder
// (program_folder.h), which no other program shares.
#pragma once

#include "card_source.h"
#include "library.h"

#include <cxp_gentl/gentl.h>
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>
#include <program_folder.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace cxp::producer::test {

struct FakeBoard {
    std::string id;
    uint32_t device_count;
};

inline std::vector<FakeBoard>& fake_boards() {
    static std::vector<FakeBoard> boards;
    return boards;
}

inline bool fake_enumerate() { return !fake_boards().empty(); }

inline uint32_t fake_build(CardInterfaceRecord* records, uint32_t max) {
    uint32_t n = 0;
    for (const FakeBoard& b : fake_boards()) {
        if (n == max) break;
        records[n].interface_id = b.id;
        records[n].card_index = n;
        records[n].device_count = b.device_count ? b.device_count : 1;
        records[n].vendor = "Brenly";
        ++n;
    }
    return n;
}

class ProducerFrame : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR, 1);
        fake_boards() = {{"Quad CXP-6(P100)", 4}, {"Quad CXP-12(P200)", 0}};
        previous_source_ = set_card_source(CardSource{&fake_enumerate, &fake_build});
    }

    void TearDown() override {
        if (library().system && library().initialised) TLClose(library().system);
        GCCloseLib();
        set_card_source(previous_source_);
    }

    // GCInitLib and TLOpen with the fake boards.
    TL_HANDLE open_system() {
        EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        TL_HANDLE system = nullptr;
        EXPECT_EQ(TLOpen(&system), GC_ERR_SUCCESS);
        EXPECT_NE(system, nullptr);
        return system;
    }

    static int32_t last_error() {
        GC_ERROR code = 0;
        char text[256];
        size_t size = sizeof text;
        EXPECT_EQ(GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
        return code;
    }

    cxp::test::temp_folder runtime_folder_{"cxp_producer_test"};
    const std::filesystem::path runtime_dir_ = runtime_folder_.path();
    CardSource previous_source_{};
};

}  // namespace cxp::producer::test
