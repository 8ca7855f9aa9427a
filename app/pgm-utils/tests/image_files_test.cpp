/*
 * Runs the image and raw writers on real files and checks what they return, report, log and leave
 * on disk. Each file test gets an empty folder from the fixture and addresses files in it by short
 * names. Accepted output is compared byte for byte or by its header and data length; refused or
 * failed output must give -1 with the expected text and leave nothing new behind. The last test
 * feeds logCaughtException a null pointer, a standard exception and an int.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_reader.h"
#include "log_capture.h"
#include "tof_utils.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes untranslated. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder. An
        // earlier process may have had the same id, hence the removal before the folder is
        // created.
        dir = fs::path(::testing::TempDir()) / ("image_files_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

// 255 and 256 lie on either side of the byte boundary, and 0x1234 must come out as 12 34, so
// swapped bytes would show.
const std::vector<uint16_t> depth3x2 = {0, 1, 255, 256, 0x1234, 8191};
const std::vector<uint32_t> gray3x2 = {0, 1, 127, 128, 200, 255};
// The negative value checks the sign bit: -2.5 is 0xC0200000 and is written as C0 20 00 00.
const std::vector<float> ambient2x2 = {0.0f, 1.0f, -2.5f, 0.25f};

}  // namespace

TEST_F(ImageFiles, WritesFilesByteExact) {
    // Both lines begin with '#' and end with a newline, as writePGM copies them into the metadata
    // block as they are.
    const std::string header = "# Recorded from Ovidex, test\n# InsertionTime=42\n";
    struct Case {
        const char* fixture;
        std::function<int(const char*)> write;
    } cases[] = {
        {"depth_3x2.pgm",
         [&](const char* p) {
             return writePGM(p, depth3x2.data(), depth3x2.size() * 2, 3, 2, 8191, header.c_str());
         }},
        // One byte per sample, the low byte of each 32-bit word; no comment still
        // frames an empty metadata block.
        {"gray8_3x2.pgm",
         [&](const char* p) { return writePGM(p, gray3x2.data(), gray3x2.size() * 4, 3, 2, 255); }},
        {"ambient_2x2.pfm",
         [&](const char* p) {
             // 4095 appears in the scale line only; the samples are not multiplied by it.
             return writePFM(p, ambient2x2.data(), ambient2x2.size() * 4, 2, 2, 4095);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string out = file(c.fixture);
        ASSERT_EQ(c.write(out.c_str()), 0);
        EXPECT_EQ(readFile(out), readFile(fs::path(QZR_FIXTURE_DIR) / c.fixture));
    }

    const std::string raw = file("frame.raw");
    // The explicit length keeps the leading zero byte, at which a C string would end. The line
    // ends and 0x1a are bytes that a text mode stream could alter.
    const std::string bytes("\x00\x01\xff\n\r\x1a", 6);
    ASSERT_EQ(writeRaw(raw.c_str(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(readFile(raw), bytes);
}

TEST_F(ImageFiles, SampleWidthFollowsTheMaximumValueExactly) {
    const std::vector<uint32_t> words(4 * 3, 7);  // room for 2 x 3 samples of either width
    struct Case {
        int maxValue;
        size_t dataBytes;
    } cases[] = {{1, 6}, {255, 6}, {256, 12}, {8191, 12}, {65535, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxValue);
        const std::string out = file("w" + std::to_string(c.maxValue) + ".pgm");
        // The writer emits as many samples as the byte count holds, not width x height, so exactly
        // six words are passed: 24 bytes when one byte per sample is written, 12 bytes when two
        // are.
        const size_t inBytes = c.dataBytes == 6 ? 6 * 4 : 6 * 2;
        ASSERT_EQ(writePGM(out.c_str(), words.data(), inBytes, 2, 3, c.maxValue), 0);
        // These lines end the header, so what follows them is sample data: after "2 3\n256\n" come
        // 12 bytes.
        const std::string tail = "2 3\n" + std::to_string(c.maxValue) + "\n";
        const std::string text = readFile(out);
        ASSERT_NE(text.find(tail), std::string::npos);
        EXPECT_EQ(text.size() - (text.find(tail) + tail.size()), c.dataBytes);
    }
}

TEST_F(ImageFiles, PfmScaleIsAlwaysPositive) {
    for (int scale : {0, -1, -4095}) {
        SCOPED_TRACE(scale);
        const std::string out = file("s" + std::to_string(scale) + ".pfm");
        ASSERT_EQ(writePFM(out.c_str(), ambient2x2.data(), 16, 2, 2, scale), 0);
        // The nine characters are three for the magic line, four for the size and two for the
        // scale, so the newline right after the 1 is checked too.
        EXPECT_EQ(readFile(out).substr(0, 9), "Pf\n2 2\n1\n");
    }
}

TEST_F(ImageFiles, RefusesImagesNoReaderTakesWithoutCreatingAFile) {
    // 256 bytes are ample for the cases that pass them all, so those can fail only on the maximum
    // value or the image size.
    const std::vector<uint32_t> words(64, 1);
    struct Case {
        const char* name;
        std::function<int(const char*)> write;
        const char* logged;
    } cases[] = {
        {"maximum 0", [&](const char* p) { return writePGM(p, words.data(), 256, 2, 2, 0); },
         "maximum value 0 is outside 1 to 65535"},
        {"maximum 65536",
         [&](const char* p) { return writePGM(p, words.data(), 256, 2, 2, 65536); },
         "maximum value 65536 is outside"},
        {"16-bit short by one sample",
         [&](const char* p) { return writePGM(p, words.data(), 3 * 4 * 2 - 2, 3, 4, 8191); },
         "22 bytes hold fewer than 3x4 samples of 2 bytes"},
        {"8-bit counts 32-bit words",
         [&](const char* p) { return writePGM(p, words.data(), 3 * 4 * 2, 3, 4, 255); },
         "24 bytes hold fewer than 3x4 samples of 4 bytes"},
        {"zero width", [&](const char* p) { return writePGM(p, words.data(), 256, 0, 4, 8191); },
         "image size 0x4"},
        {"negative height",
         [&](const char* p) { return writePFM(p, reinterpret_cast<const float*>(words.data()), 256, 4, -1, 1); },
         "image size 4x-1"},
        {"float short",
         [&](const char* p) { return writePFM(p, reinterpret_cast<const float*>(words.data()), 15, 2, 2, 1); },
         "15 bytes hold fewer than 2x2 samples of 4 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string out = file("refused");
        EXPECT_EQ(c.write(out.c_str()), -1);
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot write " + out + ": " + c.logged)) << log.all();
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ImageFiles, FailuresToOpenOrWriteReturnMinusOneAndAreLogged) {
    const std::vector<uint16_t> samples(4, 1);
    // The same 8 bytes are four 16-bit samples for the PGM, two floats for the PFM and plain bytes
    // for the raw file.
    const std::vector<std::function<int(const std::string&, std::string*)>> writers = {
        [&](const std::string& p, std::string* f) {
            return writePGM(p.c_str(), samples.data(), 8, 2, 2, 8191, nullptr, f);
        },
        [&](const std::string& p, std::string* f) {
            return writePFM(p.c_str(), reinterpret_cast<const float*>(samples.data()), 8, 1, 2, 1, f);
        },
        [&](const std::string& p, std::string* f) { return writeRaw(p.c_str(), samples.data(), 8, f); },
    };
    {
        LogCapture log;
        const std::string missing = file("no-such-folder/x.pgm");
        const std::string text = "File " + missing + " cannot be written (No such file or directory)";
        for (const auto& write : writers) {
            std::string failure;
            EXPECT_EQ(write(missing, &failure), -1);
            EXPECT_EQ(failure, text);
        }
        EXPECT_EQ(log.count(google::GLOG_ERROR, text), 3) << log.all();
    }
    {
        // Opens, but writing fails half-way (files may grow to 4 bytes only):
        // nothing is left, under the file's name or any other.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // Growing a file past the limit raises SIGXFSZ, which by default ends the process. With
        // the signal ignored, the write fails with EFBIG instead, the "File too large" expected
        // below.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before;
        // Only the soft limit is lowered: an unprivileged process could not raise a hard limit
        // again afterwards.
        limited.rlim_cur = 4;
        LogCapture log;
        // The limit holds for every file this process writes, so results are only collected while
        // it is in force and are compared once it is lifted.
        std::vector<int> results;
        std::vector<std::string> failures(writers.size());
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // Output this short can sit in the stream's buffer, so the error may surface only when
        // close() flushes it.
        for (size_t i = 0; i < writers.size(); ++i)
            results.push_back(writers[i](file("limited" + std::to_string(i)), &failures[i]));
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);
        EXPECT_EQ(results, std::vector<int>(3, -1));
        for (size_t i = 0; i < writers.size(); ++i)
            EXPECT_EQ(failures[i], "File " + file("limited" + std::to_string(i)) +
                                       " cannot be written (File too large)");
        EXPECT_FALSE(log.has(google::GLOG_ERROR, "not found"));
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

// Whatever is already there by the name is left as it was, at once: a file of
// the user's, a FIFO without a reader, a link to a device, a folder.
TEST_F(ImageFiles, NothingThereIsReplacedOrWaitedFor) {
    const std::vector<uint16_t> samples(4, 1);
    std::ofstream(file("mine")) << "the user's";
    // Opening a FIFO for writing waits until a reader comes, so a writer that opened this name
    // directly would hang here.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    // The device accepts and drops whatever is written, so a writer that followed the link would
    // report success.
    fs::create_symlink("/dev/zero", file("zero"));
    fs::create_directory(file("folder"));
    for (const char* name : {"mine", "fifo", "zero", "folder"}) {
        SCOPED_TRACE(name);
        const std::string path = file(name);
        const char* p = path.c_str();
        // Made anew for each name, so the count of 3 below means one line from each writer.
        LogCapture log;
        std::string failure;
        EXPECT_EQ(writePGM(p, samples.data(), 8, 2, 2, 8191, nullptr, &failure), -1);
        EXPECT_EQ(failure, "File " + path + " exists: it is not replaced");
        EXPECT_EQ(writePFM(p, reinterpret_cast<const float*>(samples.data()), 8, 1, 2, 1), -1);
        EXPECT_EQ(writeRaw(p, samples.data(), 8), -1);
        EXPECT_EQ(log.count(google::GLOG_ERROR, "exists: it is not replaced"), 3) << log.all();
    }
    EXPECT_EQ(readFile(file("mine")), "the user's");
    EXPECT_TRUE(fs::is_fifo(file("fifo")));
    // is_symlink looks at the link itself, not at its target, so a regular file put in its place
    // would show.
    EXPECT_TRUE(fs::is_symlink(file("zero")));
}

TEST(LogCaughtException, LogsStandardExceptionsAndRethrowsOthers) {
    LogCapture log;
    logCaughtException(nullptr);
    EXPECT_EQ(log.all(), "");

    logCaughtException(std::make_exception_ptr(std::out_of_range("index 7")));
    EXPECT_EQ(log.all(), "Caught exception \"index 7\"\n");

    // An int does not match the handler for std::exception, so it leaves the function with its
    // type unchanged.
    EXPECT_THROW(logCaughtException(std::make_exception_ptr(42)), int);
}
