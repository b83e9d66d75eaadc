/*
 * Lets tests set a processor's nextSequence counter directly to a chosen value.
 */
#pragma once

#include "plugin/PluginProcessor.h"

struct TessarinOmbrantProcessorProbe
{
    static void setNextSequence(TessarinOmbrantProcessor& processor, std::uint32_t value)
    {
        processor.nextSequence = value;
    }
};
