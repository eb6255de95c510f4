#pragma once

#include "gui/editors/MappingSettingsEditorComponent.h"

// The control mapping's compact editor: which touch dimension is read, how
// (absolute or relative to the first touch or the note onset), the input
// range, and the controller it drives. The extended editor builds on it.
//
// Message thread only.
class SonatileControlMappingShortEditor : public MappingSettingsEditorComponent {
public:
    explicit SonatileControlMappingShortEditor(const MappingFactoryHandle& handle);

protected:
    // Where the four common controls go, and the controller box's label.
    struct Layout {
        juce::Rectangle<int> parameterLabel, parameter;
        juce::Rectangle<int> typeLabel, type;
        juce::Rectangle<int> inputRangeLabel, inputRangeLow, inputRangeHigh;
        juce::Rectangle<int> controlLabel, control;
        const char* controlText = "Control:";
    };
    SonatileControlMappingShortEditor(const MappingFactoryHandle& handle, const Layout& layout);

private:
    static Layout compactLayout();
};
