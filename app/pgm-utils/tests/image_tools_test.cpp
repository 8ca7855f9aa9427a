// The written files open in Debian's standard image converters (netpbm and
// ImageMagick) with their size and samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "file_reader.h"
#include "run_command.h"

namespace fs = std::filesystem;

namespace {

struct PlainImage {
    int width = -1, height = -1, maxValue = -1;
    std::vector<long> samples;
};

// A plain ("P2") greymap as the converters print it, comments skipped.
PlainImage parsePlain(const std::string& text) {
    std::istringstream lines(text);
    std::string line, tokens;
    while (std::getline(lines, line))
        if (line.empty() || line[0] != '#') tokens += line + "\n";
    std::istringstream in(tokens);
    std::string magic;
    PlainImage img;
    in >> magic >> img.width >> img.height >> img.maxValue;
    EXPECT_EQ(magic, "P2");
    for (long v; in >> v;) img.samples.push_back(v);
    return img;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

class ImageTools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::string(QZR_NETPBM_PLAIN), "") << "netpbm missing: run scripts/setup.sh";
        ASSERT_NE(std::string(QZR_IM_CONVERT), "") << "ImageMagick missing: run scripts/setup.sh";
        dir = fs::path(::testing::TempDir()) / ("image_tools_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // pfmtopam is given no -maxval: Debian 12's reads it into a wider
    // variable than it parses into, and refuses it at random ("Maximum
    // allowed -maxval is 65535"). Its default maxval is 255.
    PlainImage netpbm(const std::string& path, bool pfm) {
        const std::string cmd = pfm ? std::string(QZR_NETPBM_PFMTOPAM) + " " + quoted(path) + " | " +
                                          QZR_NETPBM_PLAIN + " -plain"
                                    : std::string(QZR_NETPBM_PLAIN) + " -plain " + quoted(path);
        return parsePlain(runCommand(cmd));
    }
    PlainImage imagemagick(const std::string& path) {
        return parsePlain(runCommand(std::string(QZR_IM_CONVERT) + " " + quoted(path) +
                              " -compress none -depth 16 pgm:-"));
    }

    fs::path dir;
};

}  // namespace

TEST_F(ImageTools, PgmSizeAndSamples) {
    const int w = 7, h = 3;
    std::vector<uint16_t> depth(w * h);
    std::vector<uint32_t> gray(w * h);
    for (int i = 0; i < w * h; ++i) {
        depth[i] = uint16_t(i * 390);  // up to 7800 of 8191
        gray[i] = uint32_t(i * 12);
    }
    const std::string depthFile = (dir / "depth.pgm").string(), grayFile = (dir / "gray.pgm").string();
    ASSERT_EQ(writePGM(depthFile.c_str(), depth.data(), depth.size() * 2, w, h, 8191,
                       "# Metadata width=7\n# Metadata height=3\n"),
              0);
    ASSERT_EQ(writePGM(grayFile.c_str(), gray.data(), gray.size() * 4, w, h, 255), 0);

    struct Case {
        std::string path;
        int maxValue;
        std::vector<long> expected;
    } cases[] = {{depthFile, 8191, {depth.begin(), depth.end()}}, {grayFile, 255, {gray.begin(), gray.end()}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const PlainImage pbm = netpbm(c.path, false);
        EXPECT_EQ(pbm.width, w);
        EXPECT_EQ(pbm.height, h);
        EXPECT_EQ(pbm.maxValue, c.maxValue);
        EXPECT_EQ(pbm.samples, c.expected);

        // ImageMagick rescales to 16 bits.
        const PlainImage im = imagemagick(c.path);
        EXPECT_EQ(im.width, w);
        EXPECT_EQ(im.height, h);
        ASSERT_EQ(im.maxValue, 65535);
        std::vector<long> scaled;
        for (long v : c.expected) scaled.push_back(std::lround(v * 65535.0 / c.maxValue));
        EXPECT_EQ(im.samples, scaled);
    }
}

// Rows are written top row first; PFM readers take the first row as the bottom
// one, so both converters show the image upside down.
TEST_F(ImageTools, PfmSizeAndSamplesWithRowsReversed) {
    const int w = 5, h = 3;
    std::vector<float> values(w * h);
    for (int i = 0; i < w * h; ++i) values[i] = float(i % 9) / 8.0f;
    const std::string path = (dir / "ambient.pfm").string();
    ASSERT_EQ(writePFM(path.c_str(), values.data(), values.size() * 4, w, h, 1), 0);

    std::vector<long> shownBy255, shownBy65535;
    for (int row = h - 1; row >= 0; --row)
        for (int col = 0; col < w; ++col) {
            shownBy255.push_back(std::lround(values[row * w + col] * 255.0));
            shownBy65535.push_back(std::lround(values[row * w + col] * 65535.0));
        }

    const PlainImage pbm = netpbm(path, true);
    EXPECT_EQ(pbm.width, w);
    EXPECT_EQ(pbm.height, h);
    ASSERT_EQ(pbm.maxValue, 255);
    EXPECT_EQ(pbm.samples, shownBy255);

    const PlainImage im = imagemagick(path);
    EXPECT_EQ(im.width, w);
    EXPECT_EQ(im.height, h);
    EXPECT_EQ(im.samples, shownBy65535);
}
