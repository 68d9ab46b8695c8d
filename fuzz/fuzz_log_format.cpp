// libFuzzer entry point for the record formats of --debug_format: any text, checked and, when
// accepted, used to format a record. Besides the sanitizers it checks that an accepted format
// always formats (no exception, the same record each time) and that a refused one says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    const bool ok = ulx::log::validFormat(format, &why);
    if (!ok) {
        if (why.empty()) std::abort();
        return 0;
    }
    static const ulx::log::Level kLevels[] = {ulx::log::Level::DEBUG, ulx::log::Level::INFO,
                                              ulx::log::Level::WARNING, ulx::log::Level::ERROR,
                                              ulx::log::Level::CRITICAL};
    const std::string message = "MSG-%s-%d-\x01";
    std::string record;
    try {
        record = ulx::log::formatRecord(format, kLevels[data[0] % 5], message,
                                        1700000000.0 + data[0] * 1000.25);
    } catch (...) {
        std::abort();
    }
    // The same record formats the same way twice.
    if (ulx::log::formatRecord(format, kLevels[data[0] % 5], message,
                               1700000000.0 + data[0] * 1000.25) != record) {
        std::abort();
    }
    return 0;
}
