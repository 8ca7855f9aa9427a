// Program files and key files come from disk: the key text parser and the
// deciphering of any byte string must refuse cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "program_file.h"

using namespace QX77R4IppOpencl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if (data[0] & 1) {
        ProgramKey key;
        parseProgramKey(std::string(reinterpret_cast<const char*>(body), length), key);
    } else {
        ProgramKey key;
        for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> plain;
        if (aesDecrypt(body, length, key, plain) && plain.size() > length) __builtin_trap();
    }
    return 0;
}
