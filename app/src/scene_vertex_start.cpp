// Sizes the scene's vertex array before main runs, which also creates the
// application model and loads the settings. A program links this object only
// because the library's link options name the symbol below (app/CMakeLists.txt):
// nothing calls into it.
#include <QVector2D>

#include <algorithm>

#include "guimodel.h"
#include "scene_points.h"

bool sizeSceneVertexArrayAtStart() {
    const QVector2D resolution = GuiModel::instance()->resolution.load();
    const auto side = [](float v) { return v > 0 && v < 1e9f ? uint64_t(v) : uint64_t(0); };
    SceneVertexArray& array = SceneVertexArray::instance();
    std::lock_guard<std::mutex> locker(array.mutex());
    array.reallocate(side(resolution.x()) * side(resolution.y()), {});
    return true;
}

extern "C" {
extern const bool ovidexSceneVerticesSizedAtStart;
const bool ovidexSceneVerticesSizedAtStart = sizeSceneVertexArrayAtStart();
}
