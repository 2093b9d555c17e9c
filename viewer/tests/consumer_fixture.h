// A GenTL consumer over the fake producer, with its button callbacks recorded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fake_producer_client.h"
#include "test_support.h"
#include "vantio_api.h"

// Drives one CJXVantioAPI against the fake producer and records what it asks of the viewer. A test
// calls make_api, refreshes the tree and compares counts. create_cb puts a node into both the live
// map and the created history, and destroy_cb moves it from the map to the destroyed history, so
// the histories only grow within a test while the map shows the present state.
struct node_t {
    int type, i, j, k;
    std::string caption;
};

class ConsumerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake().fake_cti_reset();
    }
    // Destroys the API while the records still exist. Its destructor calls destroy_cb, and left to
    // member destruction it would run after buttons and destroyed, which are declared below it,
    // are gone.
    void TearDown() override { api.reset(); }

    static FakeProducer& fake() { return FakeProducer::get(); }

    CJXVantioAPI& make_api(int language = 1) {
        api = std::make_unique<CJXVantioAPI>(language);
        api->set_device_button_callback(this, create_cb, destroy_cb);
        api->set_capture_status_callback(this, status_cb);
        return *api;
    }

    // Live buttons by type.
    int live(int type) const {
        int n = 0;
        for (const auto& [button, node] : buttons) n += node.type == type ? 1 : 0;
        return n;
    }
    int created_of(int type) const {
        int n = 0;
        for (const node_t& node : created) n += node.type == type ? 1 : 0;
        return n;
    }
    int destroyed_of(int type) const {
        int n = 0;
        for (const node_t& node : destroyed) n += node.type == type ? 1 : 0;
        return n;
    }
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> hold(status_lock);
        return status_log;
    }

    static QWidget* create_cb(void* user, int type, int system, int i, int j, int k, const char* caption) {
        auto* self = static_cast<ConsumerFixture*>(user);
        EXPECT_EQ(system, 0);
        // A counter replaces real widgets: the first handle is 0x1001, the next 0x1002. They are
        // distinct, non-null map keys and must not be dereferenced.
        QWidget* button = reinterpret_cast<QWidget*>(++self->next_button);
        self->buttons[button] = node_t{type, i, j, k, caption};
        self->created.push_back(node_t{type, i, j, k, caption});
        return button;
    }
    static void destroy_cb(void* user, QWidget* button, CJXButMenu*) {
        auto* self = static_cast<ConsumerFixture*>(user);
        auto it = self->buttons.find(button);
        EXPECT_NE(it, self->buttons.end()) << "destroy of an unknown button";
        if (it != self->buttons.end()) {
            self->destroyed.push_back(it->second);
            self->buttons.erase(it);
        }
    }
    static void status_cb(void* user, PORT_HANDLE, int status) {
        auto* self = static_cast<ConsumerFixture*>(user);
        std::lock_guard<std::mutex> hold(self->status_lock);
        self->status_log.push_back(status);
    }

    ScopedEnv env{"GENICAM_GENTL64_PATH_BRENLY", FakeProducer::folder()};
    LogCapture log;
    std::unique_ptr<CJXVantioAPI> api;
    uintptr_t next_button = 0x1000;
    std::map<QWidget*, node_t> buttons;
    std::vector<node_t> created;
    std::vector<node_t> destroyed;
    // Guards status_log alone, so that statuses() can copy it while a capture thread reports. The
    // button records have no lock.
    std::mutex status_lock;
    std::vector<int> status_log;
};
