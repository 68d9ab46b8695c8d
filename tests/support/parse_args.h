// The tool's command line parsed as `ulx_cpc WORDS...` would be, its complaints on standard
// error captured (and handed back when asked for) rather than printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"

namespace ulx::testing {

inline int parseWords(std::vector<std::string> words, app::Args& args,
                      std::string* err = nullptr) {
    words.insert(words.begin(), "ulx_cpc");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    ::testing::internal::CaptureStderr();
    const int rc = app::parseArgs(int(argv.size()), argv.data(), args);
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return rc;
}

}  // namespace ulx::testing
