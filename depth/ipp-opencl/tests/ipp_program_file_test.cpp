/*
 * Checks how an enciphered program file and its key get from disk to plain bytes, without any
 * OpenCL device. Keys come from a small seed, are written as hexadecimal text and parsed back, and
 * the same key enciphers short byte patterns that the loader must return unchanged. The loading
 * tests put good and bad files in a temporary folder and pair them, so that each failure has one
 * cause and its own status. Opens that could wait for ever run under a guard, which has a test of
 * its own.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hang_guard.h"
#include "program_file.h"
#include "temp_folder.h"

using namespace QX77R4IppOpencl;
namespace fs = std::filesystem;

namespace {

// Counts up from the seed, so that different seeds give different keys: seed 7 gives a key of 7,
// 8, 9 and so on, and an iv of 21, 22, 23. Values above 255 wrap.
ProgramKey testKey(uint8_t seed) {
    ProgramKey k;
    for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(seed + i);
    for (size_t i = 0; i < k.iv.size(); ++i) k.iv[i] = static_cast<uint8_t>(seed * 3 + i);
    return k;
}

// Binary mode keeps the cipher bytes as they are, and the temporary stream closes before the
// function returns, so the file can be read at once.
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
    // A key text has exactly 96 digits: one digit less, one more and a whole byte more are
    // refused, and so is the right length with letters that are not hexadecimal.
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
    // 3000 bytes leave 8 over after whole blocks of 16, so 8 bytes of padding bring the cipher
    // text to 3008.
    EXPECT_EQ(cipher.size() % 16, 0u);
    ASSERT_TRUE(aesDecrypt(cipher.data(), cipher.size(), key, back));
    EXPECT_EQ(back, plain);

    // The file has no checksum: only the padding of the last block shows damage.
    std::vector<uint8_t> lastBlock = cipher;
    // A changed cipher byte scrambles the whole last plain block. About one such change in 256
    // would still end in valid padding, but the key and the text are fixed, so the outcome is the
    // same on each run.
    lastBlock.back() ^= 0x5A;
    EXPECT_FALSE(aesDecrypt(lastBlock.data(), lastBlock.size(), key, back));
    // 3003 bytes are not whole blocks, so the length alone is enough for the refusal.
    EXPECT_FALSE(aesDecrypt(cipher.data(), cipher.size() - 5, key, back));
    // Two whole blocks are missing, so the length is still valid and the padding could pass by
    // chance. The test therefore asks just that the original text does not come back; the wrong
    // key below is treated the same way.
    EXPECT_FALSE(aesDecrypt(cipher.data(), cipher.size() - 16 - 16, key, back) && back == plain);
    EXPECT_FALSE(aesDecrypt(cipher.data(), cipher.size(), testKey(2), back) && back == plain);
}

TEST(ProgramFile, LoadReportsEachFailure) {
    const TempFolder folder("program_file_test");
    const fs::path& dir = folder.path();
    const ProgramKey key = testKey(9);
    writeFile(dir / "program.key", formatProgramKey(key));
    // This key is well formed but does not match the file, so it fails at deciphering. The text in
    // bad.key cannot be parsed, which counts as a missing key.
    writeFile(dir / "wrong.key", formatProgramKey(testKey(10)));
    writeFile(dir / "bad.key", "not a key");
    const std::vector<uint8_t> plain(100, 0x42);
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(aesEncrypt(plain.data(), plain.size(), key, cipher));
    writeFile(dir / "prog", std::string(cipher.begin(), cipher.end()));
    // 100 plain bytes make 112 cipher bytes; with 111 the last block is incomplete.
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
        // The vector is new for each case, so bytes from an earlier success cannot pass for the
        // result of a later one.
        std::vector<uint8_t> binary;
        EXPECT_EQ(loadProgramFile((dir / c.file).string(), (dir / c.keyFile).string(), binary),
                  c.status)
            << c.file << " " << c.keyFile;
        if (c.status == ProgramFileStatus::ok) {
            EXPECT_EQ(binary, plain);
        }
    }
}

// The key file (OVIDEX_PROGRAM_KEY_FILE, a name anybody can set) and the
// program file may name a FIFO, a folder or a device: each is refused at once,
// saying why; a FIFO used to hold the camera's detection for ever.
TEST(ProgramFile, KeyAndProgramThatAreNotRegularFilesAreRefused) {
    const TempFolder folder("program_file_kinds");
    const fs::path& dir = folder.path();
    const ProgramKey key = testKey(9);
    writeFile(dir / "program.key", formatProgramKey(key));
    std::vector<uint8_t> cipher;
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // during the call.
    ASSERT_TRUE(aesEncrypt(std::vector<uint8_t>(100, 1).data(), 100, key, cipher));
    writeFile(dir / "prog", std::string(cipher.begin(), cipher.end()));
    // A valid key followed by blanks makes 608 bytes, so the size limit and not the key's digits
    // causes the refusal.
    writeFile(dir / "long.key", formatProgramKey(key) + std::string(512, ' '));

    // Each kind is trouble for a plain read: opening a FIFO waits for a writer, a folder has no
    // bytes to read, and /dev/zero, reached here through a link, never ends.
    const struct {
        const char* name;
        void (*make)(const fs::path& path);
    } kinds[] = {
        {"fifo", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& path) { fs::create_directory(path); }},
        {"zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const fs::path odd = dir / kind.name;
        kind.make(odd);
        // The odd path stands in once for the key and once for the program while the other file is
        // good, so the status must tell which of the two was refused.
        for (const bool asKey : {true, false}) {
            std::vector<uint8_t> binary;
            std::string failure;
            // Neither expectation below accepts this starting value, so a status that was never
            // set fails the test.
            ProgramFileStatus status = ProgramFileStatus::ok;
            ReturnsWithoutHanging(
                [&] {
                    status = asKey ? loadProgramFile((dir / "prog").string(), odd.string(), binary, &failure)
                                   : loadProgramFile(odd.string(), (dir / "program.key").string(), binary, &failure);
                },
                {odd.string()});
            EXPECT_EQ(status, asKey ? ProgramFileStatus::missingKey : ProgramFileStatus::missingFile);
            EXPECT_EQ(failure, "not a regular file");
        }
    }
    std::string failure;
    ProgramKey read;
    EXPECT_FALSE(readProgramKey((dir / "long.key").string(), read, &failure));
    EXPECT_EQ(failure, "file larger than 512 bytes");
    EXPECT_FALSE(readProgramKey((dir / "missing.key").string(), read, &failure));
    // This is the system's own text for a file that does not exist.
    EXPECT_EQ(failure, "No such file or directory");
    writeFile(dir / "bad.key", "not a key");
    EXPECT_FALSE(readProgramKey((dir / "bad.key").string(), read, &failure));
    EXPECT_EQ(failure, "not 96 hexadecimal digits");
}

// The guard that the FIFO cases rely on: a thread waiting to open the FIFO
// is released and said, a non-blocking open is not, however long it all takes.
TEST(FifoHangGuard, ReleasesAndSaysOnlyAnOpenThatWaits) {
    const TempFolder folder("hang_guard");
    const fs::path fifo = folder.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoHangGuard guard({fifo.string()});
    // A non-blocking open for reading returns at once even without a writer, so the guard has
    // nobody to release.
    const int quick = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(quick, 0);
    ::close(quick);
    // Checked before the blocking open, which is what makes the guard step in.
    EXPECT_FALSE(guard.released());
    // Without a writer this open waits, so getting past the line already shows that the guard
    // opened the other end.
    const int waiting = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // until the guard writes
    ASSERT_GE(waiting, 0);
    ::close(waiting);
    EXPECT_TRUE(guard.released());
}

TEST(ProgramFile, NamesAndKeySetting) {
    // The flag picks the image or the buffer variant, and the device's name goes into the path
    // unchanged.
    EXPECT_EQ(customProgramName("pthread-cpu", true), "cl/saved_ocl_binary_for_pthread-cpu_image.bin");
    EXPECT_EQ(customProgramName("pthread-cpu", false), "cl/saved_ocl_binary_for_pthread-cpu_buffer.bin");
    EXPECT_EQ(genericProgramName(true, 64), "cl/isp_x64");
    EXPECT_EQ(genericProgramName(true, 32), "cl/isp_x86");
    EXPECT_EQ(genericProgramName(false, 64), "cl/isp2_x64");
    EXPECT_EQ(genericProgramName(false, 32), "cl/isp2_x86");
    EXPECT_TRUE(usableDeviceName("basic-skylake (R) EPYC"));
    // The name becomes part of a file path, so one that climbs to other folders is refused, while
    // blanks and brackets are accepted.
    EXPECT_FALSE(usableDeviceName("../../etc/x"));
    EXPECT_FALSE(usableDeviceName(""));

    // Cleared first, so that a setting in the tester's own environment cannot change the default
    // path.
    unsetenv("OVIDEX_PROGRAM_KEY_FILE");
    EXPECT_EQ(programKeyPath("/opt/ovidex"), "/opt/ovidex/cl/program.key");
    setenv("OVIDEX_PROGRAM_KEY_FILE", "/etc/ovidex.key", 1);
    EXPECT_EQ(programKeyPath("/opt/ovidex"), "/etc/ovidex.key");
    setenv("OVIDEX_PROGRAM_KEY_FILE", "", 1);
    EXPECT_EQ(programKeyPath("/opt/ovidex"), "/opt/ovidex/cl/program.key");
    // The environment is shared by the whole process, so the variable is removed for the tests
    // that run after this one.
    unsetenv("OVIDEX_PROGRAM_KEY_FILE");
}
