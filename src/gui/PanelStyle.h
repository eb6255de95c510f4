#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The look the control panel and the zone panels share: their background,
// their labels' font and placement, and the colours that keep labels, group
// boxes and switches readable on the light background.
//
// Message thread only.
class PanelStyle {
public:
    static constexpr float kLabelFontHeight = 15.0f;
    static juce::Colour background() { return juce::Colour(210, 210, 210); }
    static juce::Colour tabColour() { return juce::Colour(211, 211, 211); }

    // A label in the 15-point font, left-aligned and vertically centred.
    static void setUpLabel(juce::Label& label, const juce::String& text);
    static void setUpGroup(juce::GroupComponent& group, const juce::String& text);
    static void setUpToggle(juce::ToggleButton& toggle, const juce::String& text);
    // A list that shows its text left-aligned and "(no choices)" when empty.
    static void setUpComboBox(juce::ComboBox& box, bool editable);
};
