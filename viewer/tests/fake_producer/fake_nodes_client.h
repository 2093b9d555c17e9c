// Tests' handle on the fake producer's node fixture (fake_nodes.h), bound from the same file the
// viewer's loader opens.
#pragma once

#include <stdexcept>
#include <string>

#include <dlfcn.h>

#include "fake_nodes.h"
#include "fake_producer_client.h"

// Resolves the node fixture's C functions by name at run time and keeps them as typed pointers, so
// test code calls them like plain functions on one shared object. One name list drives both the
// member declarations and the lookups, so a function added to it gets both. The first call of
// get() loads the producer, then binds.
struct FakeNodes {
#define FAKE_NODES_FNS(X)                                                                                 \
    X(fake_nodes_clear) X(fake_nodes_add_category) X(fake_nodes_add) X(fake_nodes_set_access)             \
    X(fake_nodes_set_integer) X(fake_nodes_set_float) X(fake_nodes_set_text) X(fake_nodes_set_enum)       \
    X(fake_nodes_refuse) X(fake_nodes_set_status) X(fake_nodes_fail_reads) X(fake_nodes_fail_features)    \
    X(fake_nodes_writes) X(fake_nodes_last_text) X(fake_nodes_changed) X(fake_nodes_registrations)        \
    X(fake_nodes_set_load) X(fake_nodes_set_save) X(fake_nodes_last_path)
#define FAKE_NODES_MEMBER(name) decltype(&::name) name = nullptr;
    FAKE_NODES_FNS(FAKE_NODES_MEMBER)
#undef FAKE_NODES_MEMBER

    static FakeNodes& get() {
        static FakeNodes nodes;
        return nodes;
    }

    std::string last_text(void* port, const char* name) const {
        char buffer[512] = {};
        fake_nodes_last_text(port, name, buffer, sizeof(buffer));
        return buffer;
    }
    std::string last_path(void* port, bool load) const {
        char buffer[1024] = {};
        fake_nodes_last_path(port, load ? 1 : 0, buffer, sizeof(buffer));
        return buffer;
    }

private:
    FakeNodes() {
        FakeProducer::get();  // keeps the file loaded for the whole program
        // RTLD_NOLOAD answers only with a library already in the process, so these pointers reach
        // the fixture state of the loaded copy and no second one is opened.
        void* module = ::dlopen(FakeProducer::file().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (module == nullptr) {
            throw std::runtime_error("the fake producer is not loaded");
        }
// Inside the constructor the bare name means the member, which hides the global function.
#define FAKE_NODES_BIND(name) name = reinterpret_cast<decltype(name)>(::dlsym(module, #name));
        FAKE_NODES_FNS(FAKE_NODES_BIND)
#undef FAKE_NODES_BIND
    }
};
