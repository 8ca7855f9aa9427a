#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "program_file.h"

using namespace QX77R4IppOpencl;
namespace fs = std::filesystem;

namespace {

ProgramKey testKey(uint8_t seed) {
    ProgramKey k;
    for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(seed + i);
    for (size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<uint8_t>(seed * 3 + i);
    return k;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(ProgramFile, KeyTextRoundTripAndRefusals) {
    const ProgramKey key = testKey(7);
    ProgramKey parsed;
    ASSERT_TRUE(parseProgramKey(formatProgramKey(key), parsed));
    EXPECT_EQ(parsed.key, key.key);
    EXPECT_EQ(parsed.iv, key.iv);

    const std::string hex = formatProgramKey(key);
    for (const std::string& bad : {std::string(), hex.substr(0, 95), hex + "00", hex + "0",
                                   "zz" + hex.substr(2)})
        EXPECT_FALSE(parseProgramKey(bad, parsed)) << bad;
}

TEST(ProgramFile, CipherRoundTripAndDamage) {
    const ProgramKey key = testKey(1);
    std::vector<uint8_t> plain(3000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> cipher, back;
    ASSERT_TRUE(aesEncrypt(plain.data(), plain.size(), key, cipher));
    EXPECT_EQ(cipher.size() % 16, 0u);
    ASSERT_TRUE(aesDecrypt(cipher.data(), cipher.size(), key, back));
    EXPECT_EQ(back, plain);

    // The file has no checksum: only the padding of the last block shows damage.
    std::vector<uint8_t> lastBlock = cipher;
    lastBlock.back() ^= 0x5A;
    EXPECT_FALSE(aesDecrypt(lastBlock.data(), lastBlock.size(), key, back));
    EXPECT_FALSE(aesDecrypt(cipher.data(), cipher.size() - 5, key, back));
    EXPECT_FALSE(aesDecrypt(cipher.data(), cipher.size() - 16 - 16, key, back) && back == plain);
    EXPECT_FALSE(aesDecrypt(cipher.data(), cipher.size(), testKey(2), back) && back == plain);
}

TEST(ProgramFile, LoadReportsEachFailure) {
    const fs::path dir = fs::path(testing::TempDir()) / ("program_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const ProgramKey key = testKey(9);
    writeFile(dir / "program.key", formatProgramKey(key));
    writeFile(dir / "wrong.key", formatProgramKey(testKey(10)));
    writeFile(dir / "bad.key", "not a key");
    const std::vector<uint8_t> plain(100, 0x42);
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(aesEncrypt(plain.data(), plain.size(), key, cipher));
    writeFile(dir / "prog", std::string(cipher.begin(), cipher.end()));
    writeFile(dir / "short", std::string(cipher.begin(), cipher.end() - 1));

    struct Case {
        const char* file;
        const char* keyFile;
        ProgramFileStatus status;
    } cases[] = {
        {"prog", "program.key", ProgramFileStatus::ok},
        {"missing", "program.key", ProgramFileStatus::missingFile},
        {"prog", "missing.key", ProgramFileStatus::missingKey},
        {"prog", "bad.key", ProgramFileStatus::missingKey},
        {"prog", "wrong.key", ProgramFileStatus::decryptFailed},
        {"short", "program.key", ProgramFileStatus::decryptFailed},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> binary;
        EXPECT_EQ(loadProgramFile((dir / c.file).string(), (dir / c.keyFile).string(), binary),
                  c.status)
            << c.file << " " << c.keyFile;
        if (c.status == ProgramFileStatus::ok) {
            EXPECT_EQ(binary, plain);
        }
    }
}

TEST(ProgramFile, NamesAndKeySetting) {
    EXPECT_EQ(customProgramName("pthread-cpu", true), "cl/saved_ocl_binary_for_pthread-cpu_image.bin");
    EXPECT_EQ(customProgramName("pthread-cpu", false), "cl/saved_ocl_binary_for_pthread-cpu_buffer.bin");
    EXPECT_EQ(genericProgramName(true, 64), "cl/isp_x64");
    EXPECT_EQ(genericProgramName(true, 32), "cl/isp_x86");
    EXPECT_EQ(genericProgramName(false, 64), "cl/isp2_x64");
    EXPECT_EQ(genericProgramName(false, 32), "cl/isp2_x86");
    EXPECT_TRUE(usableDeviceName("basic-skylake (R) EPYC"));
    EXPECT_FALSE(usableDeviceName("../../etc/x"));
    EXPECT_FALSE(usableDeviceName(""));

    unsetenv("OVIDEX_PROGRAM_KEY_FILE");
    EXPECT_EQ(programKeyPath("/opt/ovidex"), "/opt/ovidex/cl/program.key");
    setenv("OVIDEX_PROGRAM_KEY_FILE", "/etc/ovidex.key", 1);
    EXPECT_EQ(programKeyPath("/opt/ovidex"), "/etc/ovidex.key");
    setenv("OVIDEX_PROGRAM_KEY_FILE", "", 1);
    EXPECT_EQ(programKeyPath("/opt/ovidex"), "/opt/ovidex/cl/program.key");
    unsetenv("OVIDEX_PROGRAM_KEY_FILE");
}
