#include "fake_camera.h"

#include <stdexcept>
#include <utility>

namespace OvidexTesting {

using TofFramework::TOF;
using TofFramework::TofManager;
using TofFramework::Stream::Stream;

namespace {

class GuiTestHandler : public TofTesting::TestPipelineHandler {
public:
    template <typename State>
    GuiTestHandler(TofManager* manager, const FakeCameraSetup& setup, std::shared_ptr<State> state)
        : TestPipelineHandler(manager, setup.camera),
          failAllocationFor_(setup.failAllocationFor),
          onAllocate_(setup.onAllocate),
          onDestroyed_([state, this] {
              --state->alive;
              TofTesting::TestPipelineHandler* self = this;
              state->current.compare_exchange_strong(self, nullptr);
          }) {
        ++state->made;
        ++state->alive;
        state->current = this;
    }
    ~GuiTestHandler() override { onDestroyed_(); }

    int allocateBuffers(const std::shared_ptr<TOF>& camera, Stream* stream,
                        std::vector<Buffer*>* buffers) override {
        if (onAllocate_) onAllocate_();
        if (stream && stream->name == failAllocationFor_) return -1;
        return TestPipelineHandler::allocateBuffers(camera, stream, buffers);
    }

private:
    std::string failAllocationFor_;
    std::function<void()> onAllocate_;
    std::function<void()> onDestroyed_;
};

}  // namespace

ScopedFakeCamera::ScopedFakeCamera(FakeCameraSetup setup)
    : log_(std::make_shared<TofTesting::CallLog>()), state_(std::make_shared<State>()) {
    setup.camera.device.log = log_;
    setup.camera.processing.log = log_;
    factory_ = std::make_unique<TofTesting::TestPipelineHandlerFactory>(
        "GuiFakeCamera",
        [setup, state = state_](TofManager* manager) -> TofFramework::AbstractPipelineHandler* {
            if (setup.failInit) throw std::runtime_error("Failed to open the video device");
            auto* handler = new GuiTestHandler(manager, setup, state);
            if (setup.onHandlerMade) setup.onHandlerMade();
            return handler;
        });
}

ScopedFakeCamera::~ScopedFakeCamera() = default;

}  // namespace OvidexTesting
