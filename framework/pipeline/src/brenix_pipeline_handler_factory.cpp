// The Brenix pipeline in the registry before main runs, for programs that
// link tof_pipeline_brenix_factory.
#include "brenix_pipeline_handler.h"

namespace {

TofFramework::BrenixPipelineHandlerFactory brenixPipeline;

}  // namespace
