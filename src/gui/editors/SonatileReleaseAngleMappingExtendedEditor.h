#pragma once

#include "gui/editors/MappingSettingsEditorComponent.h"

// The release angle mapping's extended editor, in a window of its own: one
// of the built-in configurations, the length of the window measured before a
// release, and for releases moving up and down, whether they trigger, the
// speed they need and the three notes they send with their velocities. A
// change by hand makes the configuration custom, and the preset box empty.
//
// Message thread only.
class SonatileReleaseAngleMappingExtendedEditor : public MappingSettingsEditorComponent {
public:
    explicit SonatileReleaseAngleMappingExtendedEditor(const MappingFactoryHandle& handle);

    // "Release Angle (Zone N, #M)".
    juce::String getDescription() override;

    // The burst slots shown and edited here.
    static constexpr int kShownNotes = 3;

protected:
    void prepareSynchronize(MappingSettingsView& factory) override;

private:
    // The group of one direction, its top edge at `top`.
    void addDirectionGroup(bool up, int top);

    juce::Label* title_ = nullptr;
};
