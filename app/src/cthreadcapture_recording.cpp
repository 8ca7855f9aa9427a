// Recording of queued frames and playback of recordings. The frame queue
// hands frames over here (recordFrame) and playback feeds it (playbackTick);
// writing and reading the recording files is not built yet, so a recording
// request fails with its usual message and a playback stops at once, as it
// does for a folder without recorded frames.
#include <glog/logging.h>

#include "cthreadcaptureMirova.h"

void CThreadCaptureMirova::recordFrame(CFrameData* frame) {
    LOG(ERROR) << "Cannot record Frame ID: " << uint32_t(frame->serial);
}

void CThreadCaptureMirova::playbackTick() {
    if (!loadPending_.load()) return;
    LOG(ERROR) << "Cannot play recordings back: the recording reader is missing";
    loadPending_ = false;
    captureStop();
}
