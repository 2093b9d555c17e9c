// Tests' handle on the fake producer: opens the same file the viewer's loader opens (so both see one
// model) and binds the control functions of fake_control.h.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

#include "fake_control.h"

// Loads the fake producer's library into the test program once and offers its exported functions
// as typed pointers, so a test calls them like ordinary functions. The first get() runs the
// private constructor, which opens the library and fills the pointers by name; later calls return
// the same object. The names are listed twice, once to declare and once to bind, and the two lists
// must stay equal, because a pointer that is only declared stays null.
struct FakeProducer {
// The type comes from the declaration in fake_control.h, so a changed signature carries over by
// itself. The leading :: picks the global function, as the member has the same name.
#define FAKE_FN(name) decltype(&::name) name = nullptr;
    FAKE_FN(fake_cti_reset)
    FAKE_FN(fake_cti_set_shape)
    FAKE_FN(fake_cti_set_interface_list_changed)
    FAKE_FN(fake_cti_set_device_list_changed)
    FAKE_FN(fake_cti_set_device_online)
    FAKE_FN(fake_cti_set_device_open_fails)
    FAKE_FN(fake_cti_set_device_port_fails)
    FAKE_FN(fake_cti_set_stream_open_fails)
    FAKE_FN(fake_cti_set_integer)
    FAKE_FN(fake_cti_set_string)
    FAKE_FN(fake_cti_get_integer)
    FAKE_FN(fake_cti_set_url)
    FAKE_FN(fake_cti_set_remote_register)
    FAKE_FN(fake_cti_set_payload)
    FAKE_FN(fake_cti_fail)
    FAKE_FN(fake_cti_fail_nth)
    FAKE_FN(fake_cti_calls)
    FAKE_FN(fake_cti_set_frame_period_us)
    FAKE_FN(fake_cti_deliver)
    FAKE_FN(fake_cti_stats)
    FAKE_FN(fake_cti_language)
    FAKE_FN(fake_cti_commands)
#undef FAKE_FN

    // The folder holding the fake corvane_cxp.cti, with a trailing separator.
    static std::string folder() { return std::string(FAKE_CTI_DIR) + "/"; }
    static std::string file() { return folder() + "corvane_cxp.cti"; }

    // The one instance; the file stays open for the whole test program.
    static FakeProducer& get() {
        static FakeProducer producer;
        return producer;
    }

    fake_stream_stats stats(int i, int j, int k) const {
        // Zeroed first, so a field the call does not fill reads as 0.
        fake_stream_stats s{};
        fake_cti_stats(i, j, k, &s);
        return s;
    }

private:
    FakeProducer() {
        void* module = ::dlopen(file().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            throw std::runtime_error("cannot open the fake producer " + file());
        }
// The lookup uses the member's own name as text, so the library must export exactly that unmangled
// name.
#define FAKE_BIND(name) name = reinterpret_cast<decltype(name)>(::dlsym(module, #name));
        FAKE_BIND(fake_cti_reset)
        FAKE_BIND(fake_cti_set_shape)
        FAKE_BIND(fake_cti_set_interface_list_changed)
        FAKE_BIND(fake_cti_set_device_list_changed)
        FAKE_BIND(fake_cti_set_device_online)
        FAKE_BIND(fake_cti_set_device_open_fails)
        FAKE_BIND(fake_cti_set_device_port_fails)
        FAKE_BIND(fake_cti_set_stream_open_fails)
        FAKE_BIND(fake_cti_set_integer)
        FAKE_BIND(fake_cti_set_string)
        FAKE_BIND(fake_cti_get_integer)
        FAKE_BIND(fake_cti_set_url)
        FAKE_BIND(fake_cti_set_remote_register)
        FAKE_BIND(fake_cti_set_payload)
        FAKE_BIND(fake_cti_fail)
        FAKE_BIND(fake_cti_fail_nth)
        FAKE_BIND(fake_cti_calls)
        FAKE_BIND(fake_cti_set_frame_period_us)
        FAKE_BIND(fake_cti_deliver)
        FAKE_BIND(fake_cti_stats)
        FAKE_BIND(fake_cti_language)
        FAKE_BIND(fake_cti_commands)
#undef FAKE_BIND
    }
};
