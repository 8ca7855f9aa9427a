// The scene's threads as the program runs them: frames processed in the
// capture thread (tiles on the pool) while the view copies the vertex array
// under the scene's lock and the GUI thread invalidates it and asks for a
// snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "guimodel.h"
#include "scene_frames.h"
#include "scene_points.h"

namespace fs = std::filesystem;

TEST(SceneRace, ProcessingRacesTheViewAndTheGuiThread) {
    constexpr int kFrames = 6;
    GuiModel* m = GuiModel::instance();
    m->setResolution(QVector2D(600, 804));
    m->snapshotSaveData = true;
    const fs::path dir = fs::path(::testing::TempDir()) / ("scene_race_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    scene_points scene;
    std::vector<std::unique_ptr<CFrameData>> frames;
    for (int i = 0; i < 2; ++i) frames.push_back(makeSceneFrame(600, 804, i));
    std::atomic<int> processed{0};
    std::atomic<bool> asked{false}, done{false};

    // At least kFrames, and at least one that starts after the GUI thread asked.
    std::thread capture([&] {
        bool afterAsking = false;
        for (int i = 0; i < kFrames || !afterAsking; ++i) {
            const bool wasAsked = asked;
            scene.processFrame(frames[size_t(i % 2)].get());
            ++processed;
            afterAsking = wasAsked;
        }
        done = true;
    });

    // The view: on each change of the scene, copies what it holds, as it
    // uploads it to the GPU.
    std::atomic<int> copies{0}, inconsistent{0};
    std::thread view([&] {
        SceneVertexArray& array = SceneVertexArray::instance();
        std::vector<SceneVertex> uploaded;
        while (!done) {
            if (!m->sceneChanged.exchange(false)) {  // cleared by each paint
                std::this_thread::yield();
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(array.mutex());
                uploaded.assign(array.vertices(), array.vertices() + array.vertexCount());
                if (array.pointCount() != 600u * 804u) ++inconsistent;
            }
            for (const SceneVertex& v : uploaded)
                if (v.alpha != 0 && v.alpha != 1) ++inconsistent;
            ++copies;
        }
    });

    // The GUI thread: the cross switched, a snapshot asked for.
    while (!done) {
        if (processed >= 2 && !asked) {
            m->showCross = !m->showCross;
            scene.invalidateVertexArray();
            scene.requestSnapshot(QString::fromStdString((dir / "race").string()));
            asked = true;
        }
        std::this_thread::yield();
    }
    capture.join();
    view.join();

    EXPECT_TRUE(asked);
    EXPECT_GT(copies, 0);
    EXPECT_EQ(inconsistent, 0);
    EXPECT_TRUE(fs::exists(dir / "race.ply"));
    EXPECT_TRUE(fs::exists(dir / "race_confidence_thresholded_depth.pgm"));
    fs::remove_all(dir);
}
