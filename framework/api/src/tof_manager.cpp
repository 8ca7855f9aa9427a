/*
 * Finds cameras through factories that register themselves when constructed, and owns the handlers
 * those factories make. During init each factory creates a handler, whose match may register
 * cameras; the handler is kept only if match returns 0, otherwise its cameras are taken back out.
 * The registry has its own mutex, while the manager's lists have none, so calls on one manager
 * must not overlap.
 */
#include "tof_manager.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "abstract_pipeline_handler.h"
#include "pipeline_handler_factory.h"
#include "tof.h"

namespace TofFramework {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<PipelineHandlerFactory*> factories;
};

// Made on first use, so it exists before any factory registers during static
// initialisation, and outlives every factory constructed after it.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

PipelineHandlerFactory::PipelineHandlerFactory(std::string name) : name_(std::move(name)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories.push_back(this);
}

PipelineHandlerFactory::~PipelineHandlerFactory() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Takes the factory out so that a later init does not call through a dangling pointer.
    r.factories.erase(std::remove(r.factories.begin(), r.factories.end(), this),
                      r.factories.end());
}

std::vector<PipelineHandlerFactory*> PipelineHandlerFactory::factories() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Returns a copy, so init can create handlers without holding the registry's mutex, which a
    // factory constructed meanwhile would need.
    return r.factories;
}

std::shared_ptr<AbstractPipelineHandler> PipelineHandlerFactory::createHandler(
    TofManager* manager) {
    AbstractPipelineHandler* made = create(manager);
    if (!made) throw std::runtime_error("Factory " + name_ + " made no pipeline handler");
    std::shared_ptr<AbstractPipelineHandler> handler(made, [](AbstractPipelineHandler* h) {
        // Shutdown has to come before delete: once the derived destructor has run, a late buffer
        // would reach a handler that is partly destroyed.
        h->shutdown();
        delete h;
    });
    // Set after construction, so a handler's constructor can't see its name yet.
    handler->name_ = name_;
    return handler;
}

TofManager::~TofManager() { release(); }

int TofManager::init() {
    // A second init would otherwise open the same hardware again.
    release();
    for (PipelineHandlerFactory* factory : PipelineHandlerFactory::factories()) {
        // Cameras registered by a handler that is dropped would point at a
        // destroyed handler: they go with it.
        const size_t registeredBefore = cameras_.size();
        // Declared outside the try block so that, if match throws, its cameras are removed before
        // the handler is destroyed.
        std::shared_ptr<AbstractPipelineHandler> handler;
        int matched = -1;
        try {
            handler = factory->createHandler(this);
            matched = handler->match();
        } catch (...) {
            LOG(ERROR) << "Failed to initialize";
            cameras_.resize(registeredBefore);
            return -1;
        }
        if (matched == 0) {
            handlers_.push_back(std::move(handler));
        } else {
            // Shrinks the list to its old length: with 2 cameras before and 3 after match, the
            // third is dropped and the first two stay.
            cameras_.resize(registeredBefore);
        }
    }
    return 0;
}

void TofManager::registerTof(std::shared_ptr<TOF> camera) {
    if (!camera) return;
    if (getTof(camera->getName())) LOG(ERROR) << "TOF already registered";
    cameras_.push_back(std::move(camera));
}

std::shared_ptr<TOF> TofManager::getTof(const std::string& name) const {
    for (const auto& camera : cameras_)
        if (camera->getName() == name) return camera;
    return nullptr;
}

std::vector<std::shared_ptr<TOF>> TofManager::getTofs() const { return cameras_; }

int TofManager::release() {
    // Destroying the handlers stops their threads while the cameras still exist. With both lists
    // empty this does nothing, so init and the destructor can call it freely.
    handlers_.clear();
    cameras_.clear();
    return 0;
}

}  // namespace TofFramework
