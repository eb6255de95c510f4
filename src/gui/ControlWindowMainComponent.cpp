#include "gui/ControlWindowMainComponent.h"

ControlWindowMainComponent::ControlWindowMainComponent() {
    setSize(kWidth, kHeight);
}

void ControlWindowMainComponent::setMainApplicationController(
    MainApplicationController* controller) {
    controller_ = controller;
}

void ControlWindowMainComponent::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(210, 210, 210));
}
