#include <gtest/gtest.h>
#include <unistd.h>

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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("image_files_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

const std::vector<uint16_t> depth3x2 = {0, 1, 255, 256, 0x1234, 8191};
const std::vector<uint32_t> gray3x2 = {0, 1, 127, 128, 200, 255};
const std::vector<float> ambient2x2 = {0.0f, 1.0f, -2.5f, 0.25f};

}  // namespace

TEST_F(ImageFiles, WritesFilesByteExact) {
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
        const std::string out = file("w.pgm");
        const size_t inBytes = c.dataBytes == 6 ? 6 * 4 : 6 * 2;
        ASSERT_EQ(writePGM(out.c_str(), words.data(), inBytes, 2, 3, c.maxValue), 0);
        const std::string tail = "2 3\n" + std::to_string(c.maxValue) + "\n";
        const std::string text = readFile(out);
        ASSERT_NE(text.find(tail), std::string::npos);
        EXPECT_EQ(text.size() - (text.find(tail) + tail.size()), c.dataBytes);
    }
}

TEST_F(ImageFiles, PfmScaleIsAlwaysPositive) {
    for (int scale : {0, -1, -4095}) {
        SCOPED_TRACE(scale);
        const std::string out = file("s.pfm");
        ASSERT_EQ(writePFM(out.c_str(), ambient2x2.data(), 16, 2, 2, scale), 0);
        EXPECT_EQ(readFile(out).substr(0, 9), "Pf\n2 2\n1\n");
    }
}

TEST_F(ImageFiles, RefusesImagesNoReaderTakesWithoutCreatingAFile) {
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
    const auto writers = [&](const std::string& path) {
        const char* p = path.c_str();
        return std::vector<int>{
            writePGM(p, samples.data(), 8, 2, 2, 8191),
            writePFM(p, reinterpret_cast<const float*>(samples.data()), 8, 1, 2, 1),
            writeRaw(p, samples.data(), 8),
        };
    };
    {
        LogCapture log;
        const std::string missing = file("no-such-folder/x.pgm");
        EXPECT_EQ(writers(missing), std::vector<int>(3, -1));
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "File  " + missing + " not found")) << log.all();
    }
    {
        LogCapture log;  // opens, but every write fails (no space left)
        EXPECT_EQ(writers("/dev/full"), std::vector<int>(3, -1));
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot write file /dev/full: ")) << log.all();
        EXPECT_FALSE(log.has(google::GLOG_ERROR, "not found"));
    }
}

TEST(LogCaughtException, LogsStandardExceptionsAndRethrowsOthers) {
    LogCapture log;
    logCaughtException(nullptr);
    EXPECT_EQ(log.all(), "");

    logCaughtException(std::make_exception_ptr(std::out_of_range("index 7")));
    EXPECT_EQ(log.all(), "Caught exception \"index 7\"\n");

    EXPECT_THROW(logCaughtException(std::make_exception_ptr(42)), int);
}
