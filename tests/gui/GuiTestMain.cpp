// Entry point of the windows' tests. Every test runs with the framework's GUI
// support initialised as the application would have it. No application object
// exists: the framework then skips its own X set-up (threads, error handlers)
// unless the application base says it runs standalone, so the factory is made
// to return none before initialising.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return nullptr;
    };
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
