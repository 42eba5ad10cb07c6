// Under AddressSanitizer, what the window tests need from it for the system
// libraries Qt's xcb platform and Mesa load:
//  - libxkbcommon-x11 hands strndup() key names that are not zero-terminated
//    within the length it passes; strict string checks flag the read
//    (asan.supp). The environment's ASAN_OPTIONS add to these defaults.
//  - Mesa's DRI driver is unloaded when the X connection closes, leaving its
//    still-held allocations unreachable and unnamed ("unknown module"); the
//    driver is kept loaded so the leak check sees them as they are.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIELDDESK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FIELDDESK_ASAN 1
#endif

#ifdef FIELDDESK_ASAN
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" const char* __asan_default_options() {
    return "suppressions=" FIELDDESK_SOURCE_DIR "/tests/support/asan.supp";
}

namespace {

class KeepDriversLoaded : public ::testing::Environment {
public:
    // Runs after the last test, before the application closes its display.
    void TearDown() override {
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                if (info->dlpi_name && std::strstr(info->dlpi_name, "/dri/"))
                    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                return 0;
            },
            nullptr);
    }
};

const auto* const kKeepDrivers = ::testing::AddGlobalTestEnvironment(new KeepDriversLoaded);

} // namespace
#endif
