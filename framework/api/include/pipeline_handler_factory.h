// Pipeline-handler factories register themselves by being constructed; a
// process-wide factory object defined at namespace scope is in the registry
// before main runs. Link the object file that defines it whole (see
// qzr_whole_archive_library), since nothing else refers to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace TofFramework {

class AbstractPipelineHandler;
class TofManager;

class PipelineHandlerFactory {
public:
    explicit PipelineHandlerFactory(std::string name);
    PipelineHandlerFactory(const PipelineHandlerFactory&) = delete;
    PipelineHandlerFactory& operator=(const PipelineHandlerFactory&) = delete;
    // Leaves the registry.
    virtual ~PipelineHandlerFactory();

    // A new handler in a shared pointer whose last release stops the
    // handler's capture before the handler is destroyed.
    std::shared_ptr<AbstractPipelineHandler> createHandler(TofManager* manager);
    const std::string& getName() const { return name_; }

    // The registered factories, in registration order.
    static std::vector<PipelineHandlerFactory*> factories();

protected:
    virtual AbstractPipelineHandler* create(TofManager* manager) = 0;

private:
    std::string name_;
};

}  // namespace TofFramework
