// Creates a pipeline handler from every registered factory and keeps the
// cameras they detect.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace TofFramework {

class AbstractPipelineHandler;
class TOF;

class TofManager {
public:
    TofManager() = default;
    TofManager(const TofManager&) = delete;  // handlers keep a pointer to their manager
    TofManager& operator=(const TofManager&) = delete;
    ~TofManager();

    // Asks every registered factory for a handler, after releasing the
    // handlers of an earlier init. 0, or -1 when a handler throws (the
    // handlers made before it stay).
    int init();
    // Called by handlers while they detect their cameras.
    void registerTof(std::shared_ptr<TOF> camera);
    // The first camera of that name, or an empty pointer.
    std::shared_ptr<TOF> getTof(const std::string& name) const;
    std::vector<std::shared_ptr<TOF>> getTofs() const;
    // Destroys the handlers (closing their devices), then drops the cameras.
    int release();

private:
    std::vector<std::shared_ptr<AbstractPipelineHandler>> handlers_;
    std::vector<std::shared_ptr<TOF>> cameras_;
};

}  // namespace TofFramework
