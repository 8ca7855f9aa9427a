// The leak check, with the suite's suppression file, reports leaks of the kinds
// of objects the suite makes: a thread object of the capture thread's kind with
// the frame its run queued, and a cipher context of its own. The same program
// that frees them (and deciphers on a thread that ends after OpenSSL's clean-up
// at exit) passes the check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"

namespace {

// The probe with the sanitizer options the test command gives every test.
std::string probeCommand(const std::string& leak) {
    return std::string("ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:use_sigaltstack=0:intercept_tls_get_addr=0 "
                       "LSAN_OPTIONS=suppressions=") +
           QZR_LSAN_SUPPRESSIONS + ":print_suppressions=0 " + QZR_LEAK_PROBE + " " + leak + " 2>&1";
}

// The allocation stacks of the leaks a report lists, one per leak.
std::vector<std::string> leakStacks(const std::string& report) {
    std::vector<std::string> stacks;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("leak of ") != std::string::npos)
            stacks.emplace_back();
        else if (!stacks.empty() && line.rfind("    #", 0) == 0)
            stacks.back() += line + "\n";
    }
    return stacks;
}

// Whether a stack has a frame of the probe in the function (its name bare,
// as line tables give it, or qualified).
bool allocatedIn(const std::string& stack, const std::string& function) {
    const std::regex frame(" in ([^ ]*::)?" + function + "[ (].*leak_probe\\.cpp");
    std::istringstream lines(stack);
    std::string line;
    while (std::getline(lines, line))
        if (std::regex_search(line, frame)) return true;
    return false;
}

TEST(LeakCheck, ReportsTheSuitesOwnLeaksThroughItsSuppressions) {
    const struct {
        const char* leak;
        // Functions of the probe that allocated a reported leak. A cipher
        // context comes from OpenSSL's allocator, whose frames the unwinder
        // need not get past: the clean run shows that its report is this one.
        std::vector<std::string> allocatedIn;
    } cases[] = {
        {"nothing", {}},
        {"thread", {"runFrameThread", "run"}},
        {"cipher", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leak);
        int status = 0;
        const std::string report = runCommandStatus(probeCommand(c.leak), &status);
        const std::vector<std::string> stacks = leakStacks(report);
        if (std::string(c.leak) == "nothing") {
            EXPECT_EQ(status, 0) << report;
            EXPECT_TRUE(stacks.empty()) << report;
            continue;
        }
        EXPECT_NE(status, 0) << report;
        EXPECT_THAT(report, testing::HasSubstr("ERROR: LeakSanitizer: detected memory leaks"));
        for (const std::string& function : c.allocatedIn) {
            bool found = false;
            for (const std::string& stack : stacks) found = found || allocatedIn(stack, function);
            EXPECT_TRUE(found) << "no leak allocated in " << function << "\n" << report;
        }
    }
}

}  // namespace
