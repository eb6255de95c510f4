#pragma once

#include "gui/editors/SonatileControlMappingShortEditor.h"

// The control mapping's extended editor, in a window of its own: the
// compact editor's controls, plus the output range and default, the dead
// zone and direction of the relative types, 14-bit output, the finger counts
// to ignore and what becomes of input out of range.
//
// Message thread only.
class SonatileControlMappingExtendedEditor : public SonatileControlMappingShortEditor {
public:
    explicit SonatileControlMappingExtendedEditor(const MappingFactoryHandle& handle);

    // "Control (Zone N, #M)".
    juce::String getDescription() override;

protected:
    // The title, and the direction box's items for the input type.
    void prepareSynchronize(MappingSettingsView& factory) override;

private:
    static Layout extendedLayout();

    juce::Label* title_ = nullptr;
    juce::ComboBox* direction_ = nullptr;
    // Whether the direction box lists all directions (a relative type), or
    // "Normal" only; -1 before its first filling.
    int directionListsAll_ = -1;
};
