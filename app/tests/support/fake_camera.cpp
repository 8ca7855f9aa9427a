/*
 * Gives the framework a camera handler that records what the client asks for and can be told to
 * fail, while the inherited test handler does the real work. The scope's constructor puts one call
 * log into the setup and registers a factory whose callback builds a handler from that setup.
 * Overrides log or run the test's hooks first, then pass the call on to the base, unless a failure
 * was ordered. Handlers report back through a shared state, from which the scope answers its
 * queries.
 */
#include "fake_camera.h"

#include "controls.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace OvidexTesting {

using TofFramework::TOF;
using TofFramework::TofManager;
using TofFramework::Stream::Stream;

// Held by shared pointer in the scope, the factory's callback and each handler, so a handler that
// outlives the scope can still count itself out.
struct FakeCameraState {
    std::atomic<int> made{0};
    std::atomic<int> alive{0};
    std::atomic<TofTesting::TestPipelineHandler*> current{nullptr};
};

namespace {

class GuiTestHandler : public TofTesting::TestPipelineHandler {
public:
    GuiTestHandler(TofManager* manager, const FakeCameraSetup& setup,
                   std::shared_ptr<FakeCameraState> state)
        : TestPipelineHandler(manager, setup.camera),
          log_(setup.camera.device.log),
          failAllocationFor_(setup.failAllocationFor),
          onAllocate_(setup.onAllocate),
          onSetControl_(setup.onSetControl),
          exposureReadBack_(setup.exposureReadBack),
          exposureUnread_(setup.exposureUnread),
          state_(std::move(state)) {
        // Runs after the base and all members are built: a base constructor that throws leaves the
        // counts unchanged.
        ++state_->made;
        ++state_->alive;
        state_->current = this;
    }
    ~GuiTestHandler() override {
        --state_->alive;
        TofTesting::TestPipelineHandler* self = this;
        // Clears the pointer only if it still names this handler. If a second was made before the
        // first went, the first's end leaves the second current. A failed exchange overwrites its
        // expected value, hence the local copy.
        state_->current.compare_exchange_strong(self, nullptr);
    }

    // Switches and configurations as the client asks for them, in order.
    int setControls(const std::vector<IControlId*>& controls) override {
        for (IControlId* control : controls) {
            std::string call = "handler.setControls " + std::to_string(control->id);
            if (auto* flag = controlAs<bool>(control)) call += flag->value ? " on" : " off";
            log_->add(call);
            // The hook runs for every control before the base sets the first one.
            if (onSetControl_) onSetControl_(*control);
        }
        return TestPipelineHandler::setControls(controls);
    }
    int getControls(const std::vector<IControlId*>& controls) override {
        if (exposureUnread_ && exposureUnread_()) {
            std::vector<IControlId*> read;
            std::copy_if(controls.begin(), controls.end(), std::back_inserter(read),
                         [](const IControlId* control) { return !control || control->id != CTRL_ID_EXPOSURE; });
            // With nothing but exposure asked for, this reports success and leaves the caller's
            // value as it was.
            return read.empty() ? 0 : TestPipelineHandler::getControls(read);
        }
        const int result = TestPipelineHandler::getControls(controls);
        // Adjusts only a successful read: a hook capping at 0.5 turns a read 0.8 into 0.5.
        if (result == 0 && exposureReadBack_)
            for (IControlId* control : controls)
                if (auto* exposure = control ? controlAs<double>(control) : nullptr;
                    exposure && control->id == CTRL_ID_EXPOSURE)
                    exposure->value = exposureReadBack_(exposure->value);
        return result;
    }
    std::vector<TofFramework::Stream::StreamConfig> generateConfiguration(
        const std::shared_ptr<TOF>& camera, const TofFramework::Stream::StreamProfile& profile) override {
        log_->add("handler.generateConfiguration " + std::to_string(profile.id));
        return TestPipelineHandler::generateConfiguration(camera, profile);
    }

    int allocateBuffers(const std::shared_ptr<TOF>& camera, Stream* stream,
                        std::vector<Buffer*>* buffers) override {
        // Comes before the failure check, so the hook also runs for an allocation that is about to
        // fail.
        if (onAllocate_) onAllocate_();
        if (stream && stream->name == failAllocationFor_) return -1;
        return TestPipelineHandler::allocateBuffers(camera, stream, buffers);
    }

private:
    std::shared_ptr<TofTesting::CallLog> log_;
    std::string failAllocationFor_;
    std::function<void()> onAllocate_;
    std::function<void(const IControlId&)> onSetControl_;
    std::function<double(double)> exposureReadBack_;
    std::function<bool()> exposureUnread_;
    std::shared_ptr<FakeCameraState> state_;
};

}  // namespace

ScopedFakeCamera::ScopedFakeCamera(FakeCameraSetup setup)
    : log_(std::make_shared<TofTesting::CallLog>()), state_(std::make_shared<FakeCameraState>()) {
    // Must precede the factory, whose callback copies the setup.
    setup.camera.device.log = log_;
    setup.camera.processing.log = log_;
    factory_ = std::make_unique<TofTesting::TestPipelineHandlerFactory>(
        "GuiFakeCamera",
        [setup, state = state_](TofManager* manager) -> TofFramework::AbstractPipelineHandler* {
            if (setup.failInit) throw std::runtime_error("Failed to open the video device");
            auto* handler = new GuiTestHandler(manager, setup, state);
            // By now the counts and the current handler are already updated for the hook to see.
            if (setup.onHandlerMade) setup.onHandlerMade();
            return handler;
        });
}

ScopedFakeCamera::~ScopedFakeCamera() = default;

int ScopedFakeCamera::handlersMade() const { return state_->made.load(); }
int ScopedFakeCamera::handlersAlive() const { return state_->alive.load(); }
TofTesting::TestPipelineHandler* ScopedFakeCamera::handler() const {
    return state_->current.load();
}

}  // namespace OvidexTesting
