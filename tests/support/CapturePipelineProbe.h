/*
 * Lets a test write a CapturePipeline's nextSequence field directly, with nothing else changed.
 */
#pragma once

#include "plugin/CapturePipeline.h"

namespace tessarin::ombrant
{

struct CapturePipelineProbe
{
    static void setNextSequence(CapturePipeline& pipeline, std::uint32_t value)
    {
        pipeline.nextSequence = value;
    }
};

} // namespace tessarin::ombrant
