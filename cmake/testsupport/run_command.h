// Runs a shell command of a test (an outside tool reading what the code under
// test wrote) and returns its standard output; a failing command fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The command's standard output, and its wait status (as pclose gives it) in
// *status; -1 when it could not be started.
inline std::string runCommandStatus(const std::string& command, int* status) {
    std::string out;
    *status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    *status = pclose(pipe);
    return out;
}

inline std::string runCommand(const std::string& command) {
    int status = 0;
    std::string out = runCommandStatus(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}
