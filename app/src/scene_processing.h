// What the camera object asks of the 3-D scene: the point cloud, histogram and
// images of each shown frame, and the requests the model passes on. The scene
// of the OpenGL view implements it; tests put a stand-in in its place.
#pragma once

#include <QString>

class CFrameData;

class SceneProcessing {
public:
    virtual ~SceneProcessing() = default;

    // Runs in the capture thread for every frame handed to the display; the
    // frame is read only and stays valid until the call returns.
    virtual void processFrame(const CFrameData* frame) = 0;
    // The resolution changed: the vertex array is rebuilt with the next frame.
    virtual void invalidateVertexArray() = 0;
    // Snapshot files under this base name are written with the next frame.
    virtual void requestSnapshot(const QString& baseName) = 0;
    // Gives up the request that no frame has taken: its base name, or "" when
    // none waits. Frames no longer come (the capture thread has stopped).
    virtual QString dropSnapshotRequest() = 0;
};
