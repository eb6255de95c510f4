/*
 * Paints a white box with a grey edge and a centred label, for editors that do not override paint.
 */
#include "gui/MappingEditorComponent.h"

void MappingEditorComponent::paint(juce::Graphics& g) {
    g.fillAll(juce::Colours::white);
    g.setColour(juce::Colours::grey);
    g.drawRect(getLocalBounds(), 1);
    g.setColour(juce::Colours::lightblue);
    g.setFont(14.0f);
    g.drawText("MappingEditorComponent", getLocalBounds(), juce::Justification::centred, true);
}
