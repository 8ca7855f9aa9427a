// Runs a shell command of a test (an outside tool reading what the code under
// test wrote) and returns its standard output; a failing command fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}
