// The 3-D scene of the shown frames: the coloured point cloud that the OpenGL
// view draws, the depth histogram, the 2-D and depth images at fixed intervals,
// and the snapshot files (PLY point cloud, depth and confidence images).
#pragma once

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "scene_processing.h"

class CFrameData;
class GuiModel;
namespace fileio {
class NewFile;
}

// One point as the 3-D view's vertex buffer holds it: position in view units,
// colour 0..1, alpha 1 for a drawn point and 0 for a pixel without one (the
// vertex shader multiplies the colour by it).
struct SceneVertex {
    float x, y, z;
    float red, green, blue;
    float alpha;
};
static_assert(sizeof(SceneVertex) == 28, "the view uploads 7 packed floats per vertex");

// The process-wide vertex array, shared by the scene (which rewrites it for
// every frame, in the capture thread and the pool's tile tasks) and the 3-D
// view (which copies it to the GPU in the GUI thread). Both hold mutex() while
// they touch the vertices. It is sized from the model's resolution before
// main runs, so the view has something to draw before the first frame.
class SceneVertexArray {
public:
    static SceneVertexArray& instance();

    // The scene's lock. A standard mutex: race checkers see it, which they
    // cannot for Qt's own (its library is not instrumented).
    std::mutex& mutex() { return mutex_; }

    // Under mutex(): the vertices in use, the points (one per pixel, row by
    // row) followed by the six vertices of the axis cross when it is shown.
    const SceneVertex* vertices() const { return vertices_.data(); }
    uint64_t vertexCount() const { return vertices_.size(); }
    uint64_t pointCount() const { return pointCount_; }
    // Under mutex(): counts the changes of the vertices, so that a reader
    // knows whether what it copied last is still what the array holds.
    uint64_t changes() const { return changes_; }

    // Any thread, no lock: cleared when the resolution or the cross option
    // changes; the next processed frame reallocates the array and sets it.
    bool isValid() const { return valid_.load(std::memory_order_acquire); }
    void invalidate() { valid_.store(false, std::memory_order_release); }

private:
    friend class scene_points;
    friend bool sizeSceneVertexArrayAtStart();
    SceneVertexArray() = default;

    // All-zero points, then the cross's vertices when given. Under mutex().
    void reallocate(uint64_t points, const std::vector<SceneVertex>& cross);

    std::mutex mutex_;
    std::vector<SceneVertex> vertices_;
    uint64_t pointCount_ = 0;
    uint64_t changes_ = 0;
    std::atomic<bool> valid_{false};
};

// The red, green and blue axes through the scene's origin, drawn as three lines.
class AxisCross {
public:
    AxisCross(float width, float height);
    const std::vector<SceneVertex>& vertices() const { return vertices_; }

private:
    std::vector<SceneVertex> vertices_;
};

// The per-frame settings of the point and histogram computation, copied into
// every tile task. Distances in metres.
struct CPointsAreaParams {
    double minDistance = 0;
    double maxDistance = 0;
    int binCount = 1;
    double colorStart = 0;
    double colorEnd = 0;  // maximum x ui/maxColorLevel
    double minConfidence = 0;
    double binWidth = 0.01;
    bool ambientMapping = false;
    bool grayMapping = false;

    // From the model's settings at a full scale of fullScale metres. A bin
    // width that is not a positive number falls back to 0.01 m; there is at
    // least one bin and never more than kMaxBins.
    static CPointsAreaParams fromModel(const GuiModel& model, float fullScale);
    static constexpr int kMaxBins = 65536;
};

// Rainbow from dark red (t = 0) to blue (t = 1) in eight segments; outside
// 0..1 (up to the end of the last segment) the colour is invalid.
QColor rainbowColor(double t);
// The rainbow colour of value between start (red) and end (blue), clamped at
// both ends; opaque black when start equals end or nothing can be computed.
QColor rangeColor(double start, double end, double value);

// Every file a snapshot with this base name may write: the point cloud, then
// the depth, confidence and thresholded depth images of the snapshot-data
// option.
QStringList snapshotFiles(const QString& baseName);

// The one scene object. processFrame runs in the capture thread; the snapshot
// request and the invalidation come from the GUI thread.
class scene_points : public SceneProcessing {
public:
    scene_points();

    // Points, histogram, images, display rate and snapshot of one shown frame.
    // A frame whose images hold fewer samples than its size needs is refused
    // (logged, nothing changes).
    void processFrame(const CFrameData* frame) override;
    void invalidateVertexArray() override { SceneVertexArray::instance().invalidate(); }
    // Stored under the scene's lock; a second request before the next frame
    // replaces the base name.
    void requestSnapshot(const QString& baseName) override;
    QString dropSnapshotRequest() override;

    // Writes the vertices of one tile of the frame and returns its histogram
    // of params.binCount bins. Runs as a pool task while processFrame holds
    // the lock.
    QVector<int> tileHistogram(const QRect& tile, const CFrameData* frame, const CPointsAreaParams& params);

    // base + ".ply": the vertices in use whose position is not the origin, in
    // ASCII with C-locale numbers. 0, or -1 (logged, the reason alone into
    // *reason) when the file cannot be written or something exists by its
    // name (never replaced). With `held`, the complete file stays unnamed in it.
    int writePly(const QString& baseName, std::string* reason = nullptr, fileio::NewFile* held = nullptr);

    std::mutex& lock() { return SceneVertexArray::instance().mutex(); }

private:
    // Everything the tile tasks need beside the frame and the parameters.
    struct FrameSetup {
        float resolutionWidth = 0, resolutionHeight = 0;
        bool zCompensated = false;
        float xCenter = 0, yCenter = 0, focal = 0, alpha = 0, xScale = 1, yScale = 1;
        float fullScale = 6.0f;
        bool compensation = true;
        double depthZoom = 1, depthOffset = 0;
        float ambientGain = 1;
    };

    // What a point takes from its depth sample alone, for every sample value
    // below the maximum distance: built again only when the parameters change.
    struct DepthEntry {
        float red = 0, green = 0, blue = 0;  // the range colour; black outside it
        float z = 0;                         // the depth in metres, as the position takes it
        float viewZ = 0;                     // the vertex's z where z alone decides it
        int32_t bin = 0;
        uint8_t components[3] = {0, 0, 0};   // the range colour's 8-bit components
        bool inRange = false;                // strictly between the minimum and maximum distance
        bool ranged = false;                 // the range gives a colour
    };
    struct DepthTable {
        std::vector<DepthEntry> entries;  // by depth sample; beyond the last one a sample is out of range
        CPointsAreaParams params;
        bool compensation = true, zCompensated = true;
        double depthZoom = 1, depthOffset = 0;
        bool builtFor(const CPointsAreaParams& p, const FrameSetup& s) const;
    };
    // Per pixel of the frame with compensation on: the divisor of the
    // position and, for frames that are not z-compensated, the radial root.
    struct PixelGeometry {
        std::vector<float> columnX, rowY, divisor;
        std::vector<double> root;
        int width = 0, height = 0;
        FrameSetup setup;
        bool builtFor(int w, int h, const FrameSetup& s) const;
    };
    void prepareTables(const CPointsAreaParams& params, QSize size);

    // Elapsed milliseconds on the program's tick since the last restart.
    struct Interval {
        uint64_t start = 0;
        bool over(uint64_t ms, uint64_t now) const { return now - start > ms; }
    };

    void emitDepthImage(const CFrameData& frame, QSize size);
    void emit2DImage(const CFrameData& frame, QSize size);
    void autoScale(const CPointsAreaParams& params, const QVector<int>& total);
    void countDisplayedFrame(uint64_t now);
    void writeSnapshot(const QString& baseName, const CFrameData& frame, QSize size);

    AxisCross cross_{5.0f, 5.0f};
    FrameSetup setup_;
    DepthTable depthTable_;
    PixelGeometry geometry_;
    Interval results_, image2D_, depthImage_;
    // Display rate over 5000 ms; the first window ends at the first frame.
    uint32_t displayedFrames_ = 0;
    uint64_t displayWindowStart_ = 0;
    // Snapshot request, under the scene's lock.
    QString snapshotBase_;
    bool snapshotPending_ = false;
};
