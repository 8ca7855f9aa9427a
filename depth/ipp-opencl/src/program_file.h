// Enciphered OpenCL program files: naming, key setting and AES-256-CBC.
// Shared by the library's loader and the build tool that writes the files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QX77R4IppOpencl {

struct ProgramKey {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
};

// Key file: 96 hexadecimal digits, the key then the IV; white space is ignored.
// The file named by OVIDEX_PROGRAM_KEY_FILE, else cl/program.key in programDir.
std::string programKeyPath(const std::string& programDir);
bool parseProgramKey(const std::string& text, ProgramKey& out);
// The key of a regular file of at most 512 bytes (read without blocking);
// false with the reason in *failure (when given).
bool readProgramKey(const std::string& path, ProgramKey& out, std::string* failure = nullptr);
std::string formatProgramKey(const ProgramKey& key);

// Name of the program file for a device, relative to the program folder.
// A custom per-device file wins when it exists; then SPIR or PTX by address bits.
std::string customProgramName(const std::string& deviceName, bool imageType);
std::string genericProgramName(bool spir, uint32_t addressBits);
// A device name can come with path separators; such a name has no custom file.
bool usableDeviceName(const std::string& deviceName);

// Deciphers AES-256-CBC with PKCS#7 padding. False on any failure (bad
// padding, damaged length); the library's error queue is logged and cleared.
bool aesDecrypt(const uint8_t* cipher, size_t length, const ProgramKey& key,
                std::vector<uint8_t>& plain);
bool aesEncrypt(const uint8_t* plain, size_t length, const ProgramKey& key,
                std::vector<uint8_t>& cipher);

enum class ProgramFileStatus { ok, missingFile, missingKey, decryptFailed };

// Reads and deciphers one program file. The plaintext is the device binary.
// Both files are read as regular files only, without blocking; why the
// program file or the key could not be read goes into *failure (when given).
ProgramFileStatus loadProgramFile(const std::string& path, const std::string& keyPath,
                                  std::vector<uint8_t>& binary, std::string* failure = nullptr);

}  // namespace QX77R4IppOpencl
