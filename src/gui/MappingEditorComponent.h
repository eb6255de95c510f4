#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The base of every mapping editor, compact (inside its row of the mapping
// list) or extended (in a window of its own). The host calls synchronise()
// every 50 ms, so the editor shows the factory's current settings.
//
// Message thread only.
class MappingEditorComponent : public juce::Component {
public:
    MappingEditorComponent() = default;
    ~MappingEditorComponent() override = default;

    // Shows the factory's current settings; a field being typed into is left
    // alone.
    virtual void synchronize() {}
    // The title of an extended editor's window.
    virtual juce::String getDescription() { return "Mapping"; }

    // A placeholder drawing; every concrete editor draws its own.
    void paint(juce::Graphics& g) override;
};
