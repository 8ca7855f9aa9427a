// A full-size snapshot opens in Debian's standard readers: the point cloud in
// Open3D with its declared count and colours, the images in netpbm and
// ImageMagick with their size and maximum value.
#include <QStringList>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "guimodel.h"
#include "run_command.h"
#include "scene_frames.h"
#include "scene_points.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Count, per-channel sums of the colours (0..255), first and last point with
// its colour: as Open3D reads the file.
const char* kOpen3dSummary = R"(
import sys, numpy as np, open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1], format='ply')
points, colours = np.asarray(cloud.points), np.rint(np.asarray(cloud.colors) * 255).astype(np.int64)
row = lambda i: ' '.join('%.6f' % v for v in points[i]) + ' ' + ' '.join(str(v) for v in colours[i])
print(len(points), *colours.sum(axis=0))
print(row(0))
print(row(-1))
)";

}  // namespace

TEST(SceneTools, FullSizeSnapshotOpensInStandardReaders) {
    ASSERT_NE(std::string(QZR_DEBIAN_PYTHON), "") << "python3 missing: run scripts/setup.sh";
    ASSERT_NE(std::string(QZR_NETPBM_PAMFILE), "") << "netpbm missing: run scripts/setup.sh";
    ASSERT_NE(std::string(QZR_IM_IDENTIFY), "") << "ImageMagick missing: run scripts/setup.sh";
    const fs::path dir = fs::path(::testing::TempDir()) / ("scene_tools_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    GuiModel* m = GuiModel::instance();
    m->setResolution(QVector2D(600, 804));
    m->snapshotSaveData = true;
    m->showCross = true;
    scene_points scene;
    auto frame = makeSceneFrame(600, 804);
    scene.requestSnapshot(QString::fromStdString((dir / "shot").string()));
    scene.processFrame(frame.get());

    // What the file must hold: the vertices in use away from the origin.
    const SceneVertexArray& array = SceneVertexArray::instance();
    ASSERT_EQ(array.vertexCount(), 600u * 804u + 6u);
    uint64_t count = 0;
    long sums[3] = {0, 0, 0};
    const SceneVertex* first = nullptr;
    const SceneVertex* last = nullptr;
    for (uint64_t i = 0; i < array.vertexCount(); ++i) {
        const SceneVertex& v = array.vertices()[i];
        if (v.x == 0 && v.y == 0 && v.z == 0) continue;
        ++count;
        sums[0] += int(v.red * 255.0), sums[1] += int(v.green * 255.0), sums[2] += int(v.blue * 255.0);
        if (!first) first = &v;
        last = &v;
    }
    ASSERT_GT(count, 400000u);                   // most of the floor is in range
    const auto row = [](const SceneVertex& v) {  // numbers as Python prints them
        QStringList fields;
        for (float p : {v.x, v.y, v.z}) fields << QString::number(double(p), 'f', 6);
        for (float c : {v.red, v.green, v.blue}) fields << QString::number(int(c * 255.0));
        return fields.join(' ').toStdString();
    };

    const fs::path ply = dir / "shot.ply";
    std::ifstream header(ply);
    std::string line;
    for (int i = 0; i < 4; ++i) std::getline(header, line);
    EXPECT_EQ(line, "element vertex " + std::to_string(count));

    const fs::path script = dir / "summary.py";
    std::ofstream(script) << kOpen3dSummary;
    std::istringstream read(
        runCommand(std::string(QZR_DEBIAN_PYTHON) + " " + quoted(script) + " " + quoted(ply)));
    std::string counts, firstRow, lastRow;
    std::getline(read, counts);
    std::getline(read, firstRow);
    std::getline(read, lastRow);
    EXPECT_EQ(counts, std::to_string(count) + " " + std::to_string(sums[0]) + " " + std::to_string(sums[1]) +
                          " " + std::to_string(sums[2]));
    EXPECT_EQ(firstRow, row(*first));
    EXPECT_EQ(lastRow, row(*last));  // the cross's last vertex: blue
    EXPECT_EQ(lastRow, "0.000000 0.000000 2.600000 0 0 255");

    // The images: 600 x 804, depth maximum 8191 (13 bits), confidence floats.
    for (const char* name : {"shot_depth.pgm", "shot_confidence_thresholded_depth.pgm"}) {
        const fs::path pgm = dir / name;
        EXPECT_NE(runCommand(std::string(QZR_NETPBM_PAMFILE) + " " + quoted(pgm))
                      .find("PGM raw, 600 by 804  maxval 8191"),
                  std::string::npos)
            << name;
        EXPECT_EQ(runCommand(std::string(QZR_IM_IDENTIFY) + " -format '%w %h %z' " + quoted(pgm)),
                  "600 804 13")
            << name;
    }
    const fs::path pfm = dir / "shot_confidence.pfm";
    EXPECT_NE(runCommand(std::string(QZR_NETPBM_PFMTOPAM) + " " + quoted(pfm) + " | " + QZR_NETPBM_PAMFILE)
                  .find("PAM, 600 by 804 by 1"),
              std::string::npos);
    EXPECT_EQ(runCommand(std::string(QZR_IM_IDENTIFY) + " -format '%w %h %z %m' " + quoted(pfm)),
              "600 804 32 PFM");
    fs::remove_all(dir);
}
