// The device's feature operations by node-map kind, on a device whose maps are not loaded (no board needed):
// which status each operation gives for a kind the device does not have, for an empty map, and for register
// access without a port.
#include "device.h"
#include "jx_features.h"
#include "library.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace cxp::producer;

TEST(DeviceFeatureKinds, EachOperationAnswersItsStatusForBadKindsAndEmptyMaps) {
    CGentlDevice device;
    int64_t i = 0;
    double f = 0;
    char buffer[16] = {};
    size_t size = sizeof buffer;
    int32_t access = 0;
    uint8_t state[2] = {};
    jx_node_info info{};
    jx_text text;
    jx_text_list list;
    void* node = nullptr;
    auto callback = [](void*) {};
    struct Row {
        const char* operation;
        std::function<int32_t(const FeatureTarget&)> call;
        int32_t bad_kind;   // kind 5
        int32_t empty_map;  // kind 2 of a device whose map did not load
    };
    const std::vector<Row> rows = {
        {"call-command", [&](auto& t) { return feature_call_command(t, "X"); }, GC_ERR_NOT_AVAILABLE, GC_ERR_ERROR},
        {"get-integer", [&](auto& t) { return feature_get_integer(t, "X", &i); }, GC_ERR_NOT_AVAILABLE, GC_ERR_ERROR},
        {"set-float", [&](auto& t) { return feature_set_float(t, "X", 1.0); }, GC_ERR_NOT_AVAILABLE, GC_ERR_ERROR},
        {"get-float-info", [&](auto& t) { return feature_get_float_info(t, "X", &f, nullptr, nullptr, nullptr); },
         GC_ERR_NOT_AVAILABLE, GC_ERR_ERROR},
        {"get-enum-info", [&](auto& t) { return feature_get_enum_info(t, "X", &text, &list); }, GC_ERR_NOT_AVAILABLE,
         GC_ERR_ERROR},
        {"get-register", [&](auto& t) { return feature_get_register(t, "X", buffer, &size); }, GC_ERR_NOT_AVAILABLE,
         GC_ERR_NOT_INITIALIZED},
        {"set-register", [&](auto& t) { return feature_set_register(t, "X", buffer, &size); }, GC_ERR_NOT_AVAILABLE,
         GC_ERR_NOT_INITIALIZED},
        {"get-features", [&](auto& t) { return feature_get_features(t, nullptr, &size); }, GC_ERR_NOT_AVAILABLE,
         GC_ERR_NOT_AVAILABLE},
        {"get-nodes", [&](auto& t) { return feature_get_nodes(t, "X", nullptr, &size); }, GC_ERR_NOT_AVAILABLE,
         GC_ERR_NOT_AVAILABLE},
        {"get-access", [&](auto& t) { return feature_get_access(t, "X", &access); }, GC_ERR_NOT_AVAILABLE,
         GC_ERR_ERROR},
        {"node-register", [&](auto& t) { return feature_node_register(t, "X", callback, &node); },
         GC_ERR_NOT_AVAILABLE, GC_ERR_ERROR},
        {"get-node-info", [&](auto& t) { return feature_get_node_info(t, "X", &info); }, GC_ERR_ERROR, GC_ERR_ERROR},
        {"get-node-state", [&](auto& t) { return feature_get_node_state(t, "X", state); }, GC_ERR_ERROR,
         GC_ERR_ERROR},
    };
    FeatureTarget bad, empty;
    EXPECT_EQ(device.feature_target(5, &bad), GC_ERR_NOT_AVAILABLE);
    ASSERT_EQ(device.feature_target(KIND_DEVICE, &empty), 0);
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(bad), row.bad_kind) << row.operation;
        EXPECT_EQ(row.call(empty), row.empty_map) << row.operation;
    }
    // The device's named operations are the same rows over the map of their kind.
    int64_t number = 0;
    EXPECT_EQ(device.GetInteger(5, "X", &number), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(device.GetNodeInfo(5, "X", &info), GC_ERR_ERROR);
    EXPECT_EQ(device.GetEnumArray(5, "X", nullptr, nullptr, nullptr), GC_ERR_ERROR);
    EXPECT_EQ(device.GetRegister(KIND_DEVICE, "X", buffer, &size), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(device.SetInteger(KIND_DEVICE, "X", 1), GC_ERR_ERROR);
    EXPECT_EQ(device.GetAccess(5, nullptr, &access), GC_ERR_INVALID_PARAMETER);
    // Null arguments of the list, access and register operations are refused before the kind is looked at.
    EXPECT_EQ(feature_get_features(bad, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(feature_get_access(bad, nullptr, &access), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(feature_node_register(bad, "X", nullptr, &node), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(feature_get_xml(bad, 0, buffer, nullptr), GC_ERR_INVALID_PARAMETER);

    // The data stream's registers: no port while the device's stream is closed.
    FeatureTarget stream;
    ASSERT_EQ(device.feature_target(KIND_DATA_STREAM, &stream), 0);
    EXPECT_EQ(stream.port, nullptr);
    EXPECT_EQ(feature_get_register(stream, "X", buffer, &size), GC_ERR_NOT_INITIALIZED);
    // Each kind has its own caches.
    FeatureTarget remote;
    ASSERT_EQ(device.feature_target(KIND_REMOTE_DEVICE, &remote), 0);
    EXPECT_NE(remote.cache, empty.cache);
    EXPECT_NE(remote.cache, stream.cache);
}
