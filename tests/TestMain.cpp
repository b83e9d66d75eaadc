#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The main thread is the message thread for every test, as it is for a DAW's UI.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInit;
    return RUN_ALL_TESTS();
}
