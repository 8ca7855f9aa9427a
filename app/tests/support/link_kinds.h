// Links put in the place of a file the program writes, to a file of the
// user's (there or not): what the program says when it leaves such a file
// alone, never emptying, writing or creating what the link points to.
#pragma once

#include <unistd.h>

namespace OvidexTesting {

struct LinkKind {
    const char* name;
    int (*make)(const char* target, const char* linkName);
    bool targetThere;  // the user's file exists
    const char* why;   // the reason given
};

inline constexpr LinkKind kLinkKinds[] = {
    {"symbolic link", ::symlink, true, "a link: the file it points to is left alone"},
    {"dangling link", ::symlink, false, "a link: the file it points to is left alone"},
    {"hard link", ::link, true, "a file with other names (hard links): it is left alone"},
};

}  // namespace OvidexTesting
