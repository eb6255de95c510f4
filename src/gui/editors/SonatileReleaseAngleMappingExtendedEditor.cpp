/*
 * Lays out a preset box, a window length and two like groups of controls, one for each release
 * direction. The Direction tables hold what differs between the groups, and addDirectionGroup
 * builds either from its table. Synchronising comes after both groups are built, and renews the
 * title as well as the controls' values.
 */
#include "gui/editors/SonatileReleaseAngleMappingExtendedEditor.h"

namespace {

using Slot = MappingSettingsView::ReleaseSlot;

// What one direction's group shows.
struct Direction {
    const char* group;
    const char* prefix; // of its controls' ids
    const char* enabledKey;
    const char* angleKey;
    Slot note;
    Slot velocity;
};

// Each table must name keys and slots of its own direction only, or one group would edit the
// other's settings.
const Direction kUp{"Release Moving Up", "Up ",        "upEnabled",
                    "upMinimumAngle",    Slot::UpNote, Slot::UpVelocity};
const Direction kDown{"Release Moving Down", "Down ",        "downEnabled",
                      "downMinimumAngle",    Slot::DownNote, Slot::DownVelocity};

constexpr int kLabelX = 14;
constexpr int kLabelWidth = 128;
constexpr int kFieldX = 146;
constexpr int kFieldWidth = 56;
// The field width plus a gap of 6. Fields start at 146, 208 and 270; a fourth would run from 332
// to 388, past the group's right edge at 338.
constexpr int kFieldStep = 62;
constexpr int kRowHeight = 22;

} // namespace

SonatileReleaseAngleMappingExtendedEditor::SonatileReleaseAngleMappingExtendedEditor(
    const MappingFactoryHandle& handle)
    : MappingSettingsEditorComponent(handle) {
    auto title = std::make_unique<juce::Label>("title", "Release Angle Mapping" + zoneSuffix());
    title->setFont(juce::Font(16.0f, juce::Font::bold));
    title->setColour(juce::Label::textColourId, juce::Colours::black);
    title->setBounds(4, 4, 334, 24);
    title->setComponentID("title");
    title_ = &own(std::move(title));

    // Empty while the settings are custom.
    addLabel("Preset:", {4, 32, 100, kRowHeight});
    addSettingChoiceBox("Preset:", {106, 32, 228, kRowHeight}, "currentConfiguration")
        .setTextWhenNothingSelected(juce::String());

    addLabel("Window Length:", {4, 58, 100, kRowHeight});
    addSettingField("Window Length:", {106, 58, 60, kRowHeight}, "windowSizeMilliseconds",
                    NumberFormat::NoDecimals);
    addLabel("ms. before release", {170, 58, 164, kRowHeight})
        .setJustificationType(juce::Justification::centredLeft);

    // Each group is 118 high: the first ends at 202, the second runs from 206 to 324, and the
    // editor's height of 328 leaves 4 below it.
    addDirectionGroup(true, 84);
    addDirectionGroup(false, 206);

    setSize(342, 328);
    synchronize();
}

void SonatileReleaseAngleMappingExtendedEditor::addDirectionGroup(bool up, int top) {
    const Direction& d = up ? kUp : kDown;
    auto group = std::make_unique<juce::GroupComponent>(d.group, d.group);
    group->setColour(juce::GroupComponent::textColourId, juce::Colours::black);
    group->setColour(juce::GroupComponent::outlineColourId, juce::Colours::grey);
    group->setBounds(4, top, 334, 118);
    // Added before the controls it surrounds, so that it lies behind them and they get the mouse
    // clicks. They are its siblings, not its children, which is why their positions are counted
    // from top.
    own(std::move(group));

    const juce::String prefix(d.prefix);
    // Both toggles read "Enable", so the id taken from the text would be the same twice; the
    // prefix makes them "Up Enable" and "Down Enable".
    addSettingToggle("Enable", {kLabelX, top + 18, 100, kRowHeight}, d.enabledKey)
        .setComponentID(prefix + "Enable");
    addLabel("Min. release speed:", {kLabelX, top + 42, kLabelWidth, kRowHeight});
    // The label speaks of a speed, but the setting behind the field is the direction's minimum
    // angle key.
    addSettingField(prefix + "Min. release speed:", {kFieldX, top + 42, kFieldWidth, kRowHeight},
                    d.angleKey);

    addLabel("Send notes:", {kLabelX, top + 66, kLabelWidth, kRowHeight});
    addLabel("With velocities:", {kLabelX, top + 90, kLabelWidth, kRowHeight});
    // Each column pairs a note with the velocity of the same slot: slot 1 puts both at x = 208.
    // The fields take whole numbers only, so typing 60.5 restores the stored value.
    for (int slot = 0; slot < kShownNotes; ++slot) {
        const int x = kFieldX + slot * kFieldStep;
        addField(prefix + "Send notes: " + juce::String(slot),
                 {x, top + 66, kFieldWidth, kRowHeight}, NumberFormat::WholeNumber,
                 releaseSlot(d.note, slot), releaseSlotWriter(d.note, slot));
        addField(prefix + "With velocities: " + juce::String(slot),
                 {x, top + 90, kFieldWidth, kRowHeight}, NumberFormat::WholeNumber,
                 releaseSlot(d.velocity, slot), releaseSlotWriter(d.velocity, slot));
    }
}

juce::String SonatileReleaseAngleMappingExtendedEditor::getDescription() {
    return "Release Angle" + zoneSuffix();
}

void SonatileReleaseAngleMappingExtendedEditor::prepareSynchronize(MappingSettingsView& factory) {
    juce::ignoreUnused(factory);
    // Set again at each synchronisation, so the title follows a change of the zone's number or the
    // factory's position.
    title_->setText("Release Angle Mapping" + zoneSuffix(), juce::dontSendNotification);
}
