/*
 * Gives JUCE widgets the look the panels share, one function per kind of widget. Each sets up a
 * widget its caller owns, keeps no reference to it and leaves its bounds, parent and listeners
 * alone.
 */
#include "gui/PanelStyle.h"

void PanelStyle::setUpLabel(juce::Label& label, const juce::String& text) {
    // Set without a notification, so a label that already has listeners does not report its
    // caption as an edit.
    label.setText(text, juce::dontSendNotification);
    label.setFont(juce::Font(kLabelFontHeight));
    label.setJustificationType(juce::Justification::centredLeft);
    label.setEditable(false, false, false);
    label.setColour(juce::Label::textColourId, juce::Colours::black);
}

void PanelStyle::setUpGroup(juce::GroupComponent& group, const juce::String& text) {
    group.setText(text);
    group.setColour(juce::GroupComponent::textColourId, juce::Colours::black);
    group.setColour(juce::GroupComponent::outlineColourId, juce::Colour(0x66, 0x66, 0x66));
}

void PanelStyle::setUpToggle(juce::ToggleButton& toggle, const juce::String& text) {
    toggle.setButtonText(text);
    toggle.setColour(juce::ToggleButton::textColourId, juce::Colours::black);
    toggle.setColour(juce::ToggleButton::tickColourId, juce::Colours::black);
    toggle.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colour(0x80, 0x80, 0x80));
}

void PanelStyle::setUpComboBox(juce::ComboBox& box, bool editable) {
    box.setEditableText(editable);
    box.setJustificationType(juce::Justification::centredLeft);
    // With nothing selected the box stays blank, while a box without items shows the text below.
    box.setTextWhenNothingSelected(juce::String());
    box.setTextWhenNoChoicesAvailable("(no choices)");
}
