#include "gui/KeyboardZoneComponent.h"

#include "app/MainApplicationController.h"
#include "core/NumberText.h"
#include "gui/PanelStyle.h"

#include <algorithm>
#include <cfloat>
#include <optional>

namespace {

// The zone modes the mode list offers: the zone's mode, its list id (the
// mode + 1, but 6 for MPE) and text. Any other id switches the zone off.
struct ZoneModeEntry {
    int mode;
    int id;
    const char* text;
};
const ZoneModeEntry kZoneModes[] = {
    {ZoneService::ModePassThrough, ZoneService::ModePassThrough + 1, "Passthrough"},
    {ZoneService::ModeMonophonic, ZoneService::ModeMonophonic + 1, "Monophonic"},
    {ZoneService::ModePolyphonic, ZoneService::ModePolyphonic + 1, "Polyphonic"},
    {ZoneService::ModeMpe, 6, "MPE"},
};

// The list id that shows a zone's mode (the mode + 1 when none is listed).
int modeListId(int zoneMode) {
    for (const ZoneModeEntry& entry : kZoneModes)
        if (entry.mode == zoneMode)
            return entry.id;
    // No item has this id, so the mode box shows no choice.
    return zoneMode + 1;
}

// The "Add Mapping..." items: menu id r builds mapping type r - 1.
constexpr int kOnsetAngleType = 5;

// The zone setting (preset key) each controller item switches.
const char* controllerSettingKey(int item) {
    switch (item) {
    case KeyboardZoneComponent::kPitchWheelItem:
        return "usesKeyboardPitchWheel";
    case KeyboardZoneComponent::kAftertouchItem:
        return "usesKeyboardChannelPressure";
    case KeyboardZoneComponent::kModWheelItem:
        return "usesKeyboardModWheel";
    case KeyboardZoneComponent::kOtherControllersItem:
        return "usesKeyboardMidiControllers";
    default:
        return nullptr;
    }
}

std::optional<int> integerIn(const juce::TextEditor& editor) {
    return NumberText::readInteger(editor.getText().toStdString());
}

// A note typed into a note box: a note number, or a whole note name (a note
// letter, an optional sharp or flat, then an octave number and nothing else).
std::optional<int> typedNote(const juce::String& text) {
    const std::string typed(NumberText::trimmed(text.toStdString()));
    if (const std::optional<int> number = NumberText::readInteger(typed))
        return number;
    const int note = MainApplicationController::midiNoteFromName(typed);
    const std::size_t letters = typed.size() > 1 && (typed[1] == '#' || typed[1] == 'b') ? 2 : 1;
    if (note < 0 || !NumberText::readInteger(std::string_view(typed).substr(letters)))
        return std::nullopt;
    return note;
}

// The label inside an editable combo box, where its text is typed.
juce::Label* labelOf(const juce::ComboBox& box) {
    for (juce::Component* child : box.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}

} // namespace

KeyboardZoneComponent::KeyboardZoneComponent() {
    PanelStyle::setUpGroup(rangeGroup, "Range");
    PanelStyle::setUpGroup(outputGroup, "MIDI Output");
    PanelStyle::setUpLabel(toLabel, "to");
    PanelStyle::setUpLabel(pitchWheelLabel, "Pitchwheel range:");
    PanelStyle::setUpLabel(deviceLabel, "Device:");
    PanelStyle::setUpLabel(modeLabel, "Mode:");
    PanelStyle::setUpLabel(channelsLabel, "Channels:");
    PanelStyle::setUpLabel(channelToLabel, "to");
    PanelStyle::setUpLabel(transpositionLabel, "Transpose:");
    PanelStyle::setUpLabel(mappingsLabel, "Mappings:");
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &rangeGroup, &outputGroup, &toLabel, &pitchWheelLabel, &deviceLabel, &modeLabel,
             &channelsLabel, &channelToLabel, &transpositionLabel, &mappingsLabel})
        addAndMakeVisible(c);

    for (juce::ComboBox* box : {&lowNote, &highNote}) {
        PanelStyle::setUpComboBox(*box, true);
        // The item id is the note number itself, which showNote and noteRangeChanged() rely on.
        // JUCE keeps id 0 for "nothing selected", so note 0 cannot be listed this way.
        for (int note = kFirstListedNote; note <= 127; ++note)
            box->addItem(MainApplicationController::midiNoteName(note), note);
    }
    PanelStyle::setUpComboBox(outputDevice, false);
    outputDevice.addItem("Disabled", kDisabledOutputId);
    PanelStyle::setUpComboBox(mode, false);
    for (const ZoneModeEntry& entry : kZoneModes)
        mode.addItem(entry.text, entry.id);
    for (juce::ComboBox* box : {&lowNote, &highNote, &outputDevice, &mode}) {
        box->addListener(this);
        addAndMakeVisible(box);
    }

    pitchWheelRange.onConfirm = [this] { pitchWheelRangeChanged(); };
    // Both channel fields lead to the same handler because the zone stores a lowest channel and a
    // number of voices, and the second depends on both fields.
    firstChannel.onConfirm = [this] { channelsChanged(); };
    lastChannel.onConfirm = [this] { channelsChanged(); };
    transposition.onConfirm = [this] { transpositionChanged(); };
    for (ConfirmingTextEditor* editor :
         {&pitchWheelRange, &firstChannel, &lastChannel, &transposition})
        addAndMakeVisible(editor);

    PanelStyle::setUpToggle(voiceStealing, "Voice stealing");
    controllersButton.setButtonText(" Controllers...");
    addMappingButton.setButtonText("Add Mapping...");
    for (juce::Button* button : std::initializer_list<juce::Button*>{
             &voiceStealing, &controllersButton, &addMappingButton}) {
        button->addListener(this);
        addAndMakeVisible(button);
    }

    // Stands where the mapping list goes until that list is built.
    mappingList_ = std::make_unique<MappingListComponent>();
    addAndMakeVisible(mappingList_.get());

    // Must come after the mapping list is created: setting the size leads to resized(), which uses
    // mappingList_ without a test.
    setSize(kWidth, kHeight);
}

KeyboardZoneComponent::~KeyboardZoneComponent() = default;

// This and setZone() may be called in either order: the refresh returns early until both the
// controller and the zone number are there, and the later call then fills the panel.
void KeyboardZoneComponent::setMainApplicationController(MainApplicationController* controller) {
    controller_ = controller;
    mappingList_->setController(controller);
    synchronize(true);
}

void KeyboardZoneComponent::setZone(int zoneNumber, std::uint64_t zoneGeneration) {
    zoneNumber_ = zoneNumber;
    zoneGeneration_ = zoneGeneration;
    mappingList_->setZoneNumber(zoneNumber);
    synchronize(true);
}

void KeyboardZoneComponent::paint(juce::Graphics& g) {
    g.fillAll(PanelStyle::background());
}

void KeyboardZoneComponent::resized() {
    rangeGroup.setBounds(8, 8, 184, 128);
    lowNote.setBounds(24, 32, 64, 24);
    toLabel.setBounds(88, 32, 32, 24);
    highNote.setBounds(112, 32, 64, 24);
    pitchWheelLabel.setBounds(24, 68, 104, 24);
    pitchWheelRange.setBounds(128, 68, 48, 24);
    controllersButton.setBounds(24, 100, 152, 20);
    outputGroup.setBounds(200, 8, 344, 128);
    deviceLabel.setBounds(208, 32, 55, 24);
    outputDevice.setBounds(264, 32, 264, 24);
    modeLabel.setBounds(208, 64, 55, 24);
    mode.setBounds(264, 64, 152, 24);
    voiceStealing.setBounds(424, 64, 112, 24);
    channelsLabel.setBounds(208, 96, 56, 24);
    firstChannel.setBounds(264, 96, 32, 24);
    channelToLabel.setBounds(296, 96, 32, 24);
    lastChannel.setBounds(320, 96, 32, 24);
    transpositionLabel.setBounds(392, 96, 80, 24);
    transposition.setBounds(472, 96, 56, 24);
    mappingsLabel.setBounds(8, 144, 88, 24);
    addMappingButton.setBounds(440, 144, 104, 20);
    // Only the list follows the panel's size; the controls above have fixed places. The maximum
    // keeps the height from going negative when the panel is shorter than kMappingListTop.
    mappingList_->setBounds(0, kMappingListTop, getWidth(),
                            std::max(0, getHeight() - kMappingListTop));
}

bool KeyboardZoneComponent::isFree(const ConfirmingTextEditor& field, bool force) {
    return force || !field.isBeingTyped();
}

bool KeyboardZoneComponent::isBeingTyped(const juce::ComboBox& box) {
    // The box's label opens an editor when the box is clicked or focused;
    // only text that differs from what the label shows has been typed.
    const juce::Label* label = labelOf(box);
    const juce::TextEditor* editor = label != nullptr ? label->getCurrentTextEditor() : nullptr;
    return editor != nullptr && editor->getText() != label->getText();
}

void KeyboardZoneComponent::showNote(juce::ComboBox& box, int note, bool force) {
    if (!force && isBeingTyped(box))
        return;
    if (note >= kFirstListedNote && note <= 127)
        box.setSelectedId(note, juce::dontSendNotification);
    else
        box.setText(juce::String(note), juce::dontSendNotification);
    // An editor open on the box, but not typed in, follows too.
    if (juce::Label* label = labelOf(box))
        if (juce::TextEditor* editor = label->getCurrentTextEditor())
            if (editor->getText() != label->getText())
                editor->setText(label->getText(), false);
}

ZoneService* KeyboardZoneComponent::zones() const {
    return controller_ != nullptr && zoneNumber_ >= 0 ? &controller_->zones() : nullptr;
}

void KeyboardZoneComponent::synchronize(bool force) {
    ZoneService* zones = this->zones();
    if (zones == nullptr)
        return;
    const std::optional<int> counter = zones->changeCounter(zoneNumber_);
    if (!counter)
        return;
    mappingList_->synchronize();
    if (force)
        rebuildOutputDeviceList();
    // The output device is the MIDI ports' and has no zone counter; reading
    // it is cheap.
    showOutputDevice(controller_->ports().zoneOutputId(zoneNumber_), force);
    // Nothing of the zone changed since it was last shown, and no field
    // waits to show it once its typing ends.
    if (!force && *counter == shownChangeCounter_ && !fieldsBehind_)
        return;
    showZone(force);
}

void KeyboardZoneComponent::showZone(bool force) {
    MainApplicationController::ZoneSnapshot zone;
    if (!controller_->zoneSnapshot(zoneNumber_, zone))
        return;
    shownChangeCounter_ = zone.changeCounter;
    fieldsBehind_ = false;

    showNote(lowNote, zone.noteMin, force);
    showNote(highNote, zone.noteMax, force);

    mode.setSelectedId(modeListId(zone.mode), juce::dontSendNotification);

    // MPE allocates its member channels as polyphonic mode does; the last
    // channel sets how many members it has.
    const bool polyphonic =
        zone.mode == ZoneService::ModePolyphonic || zone.mode == ZoneService::ModeMpe;
    voiceStealing.setEnabled(polyphonic);
    voiceStealing.setToggleState(polyphonic && zone.voiceStealing, juce::dontSendNotification);

    showField(pitchWheelRange, juce::String(zone.pitchWheelRange, 1), force);
    showField(firstChannel, juce::String(zone.outputChannelLowest + 1), force);
    showField(transposition, juce::String(zone.outputTransposition), force);

    lastChannel.setEnabled(polyphonic);
    if (!polyphonic)
        lastChannel.showText(juce::String());
    else
        showField(lastChannel, juce::String(zone.outputChannelLowest + zone.polyphony), force);
}

void KeyboardZoneComponent::showField(ConfirmingTextEditor& field, const juce::String& text,
                                      bool force) {
    if (isFree(field, force))
        field.showText(text);
    else
        fieldsBehind_ = true;
}

void KeyboardZoneComponent::showOutputDevice(int device, bool force) {
    if (device != shownOutputDevice_ || force) {
        if (device == -1) {
            outputDevice.setSelectedId(kDisabledOutputId, juce::dontSendNotification);
        } else {
            const auto found = std::find(outputDeviceIds_.begin(), outputDeviceIds_.end(), device);
            if (found != outputDeviceIds_.end())
                outputDevice.setSelectedId(kFirstOutputDeviceId +
                                               static_cast<int>(found - outputDeviceIds_.begin()),
                                           juce::dontSendNotification);
        }
        shownOutputDevice_ = device;
    }
}

// Called only for a forced refresh, with controller_ already tested by synchronize().
void KeyboardZoneComponent::rebuildOutputDeviceList() {
    outputDevice.clear(juce::dontSendNotification);
    outputDeviceIds_.clear();
    outputDevice.addItem("Disabled", kDisabledOutputId);
    for (const auto& [id, name] : controller_->listMidiOutputDevices()) {
        // A skipped device takes no position, so item ids and positions in outputDeviceIds_ stay
        // in step.
        if (id < 0)
            continue;
        // The id uses the size before the push below: the first device gets kFirstOutputDeviceId,
        // the next one more.
        outputDevice.addItem(juce::String(name),
                             kFirstOutputDeviceId + static_cast<int>(outputDeviceIds_.size()));
        outputDeviceIds_.push_back(id);
    }
    // A device that went away is closed. An output that is not a listed
    // device (none, or the virtual output) is left as it is, so that the
    // zone's stored choice survives a rescan.
    if (shownOutputDevice_ >= 0 && std::find(outputDeviceIds_.begin(), outputDeviceIds_.end(),
                                             shownOutputDevice_) == outputDeviceIds_.end()) {
        controller_->clearZoneMidiOutput(zoneNumber_);
        // Brought in line with the closed output, so that a later rebuild does not close it a
        // second time.
        shownOutputDevice_ = -1;
        outputDevice.setSelectedId(kDisabledOutputId, juce::dontSendNotification);
    }
}

void KeyboardZoneComponent::comboBoxChanged(juce::ComboBox* box) {
    if (controller_ == nullptr || zoneNumber_ < 0)
        return;
    if (box == &lowNote || box == &highNote)
        noteRangeChanged();
    else if (box == &outputDevice)
        outputDeviceChanged();
    else if (box == &mode)
        modeChanged();
}

void KeyboardZoneComponent::noteRangeChanged() {
    MainApplicationController::ZoneSnapshot zone;
    if (controller_->zoneSnapshot(zoneNumber_, zone)) {
        // A note beyond 0 ... 127 is limited by the zone; text that is not
        // a note keeps the zone's note.
        const auto chosenNote = [](const juce::ComboBox& box, int current) {
            const int listed = box.getSelectedId();
            return listed != 0 ? listed : typedNote(box.getText()).value_or(current);
        };
        const int low = chosenNote(lowNote, zone.noteMin);
        const int high = chosenNote(highNote, zone.noteMax);
        controller_->zones().setNoteRange(zoneNumber_, low, std::max(high, low));
    }
    showStored();
}

void KeyboardZoneComponent::showStored() {
    // What the zone holds now, also where the zone refused or kept the value
    // (its counter has not moved then).
    if (zones() != nullptr && zones()->changeCounter(zoneNumber_))
        showZone(false);
}

// comboBoxChanged() has tested the controller and the zone number before this uses them.
void KeyboardZoneComponent::outputDeviceChanged() {
    const int id = outputDevice.getSelectedId();
    if (id == kDisabledOutputId) {
        controller_->clearZoneMidiOutput(zoneNumber_);
        return;
    }
    // Undoes the numbering of rebuildOutputDeviceList(). An id that leads to no stored device
    // changes nothing.
    const int position = id - kFirstOutputDeviceId;
    if (position >= 0 && position < static_cast<int>(outputDeviceIds_.size()))
        controller_->selectZoneMidiOutput(zoneNumber_,
                                          outputDeviceIds_[static_cast<std::size_t>(position)]);
}

void KeyboardZoneComponent::modeChanged() {
    const int id = mode.getSelectedId();
    int chosen = ZoneService::ModeOff;
    for (const ZoneModeEntry& entry : kZoneModes)
        if (entry.id == id)
            chosen = entry.mode;
    // MPE may be refused; the list then shows the mode the zone kept.
    controller_->zones().selectMode(zoneNumber_, chosen);
    showStored();
}

void KeyboardZoneComponent::channelsChanged() {
    MainApplicationController::ZoneSnapshot zone;
    if (controller_ != nullptr && controller_->zoneSnapshot(zoneNumber_, zone)) {
        // Channels are numbered from 1 here and from 0 in the zone; the
        // field offers the zone's 16 channels. Text that is not a whole
        // number keeps the zone's channel. The last channel only counts where
        // it is shown (polyphonic mode); elsewhere the zone keeps its number
        // of voices. An MPE zone that would overlap another keeps both
        // channels (the zone refuses under its lock).
        const long long lowestBefore = zone.outputChannelLowest;
        const long long lastBefore = lowestBefore + zone.polyphony;
        const long long first = integerIn(firstChannel).value_or(lowestBefore + 1);
        const long long lowest = std::clamp(first - 1, 0LL, 15LL);
        const long long voices = lastChannel.isEnabled()
                                     ? integerIn(lastChannel).value_or(lastBefore) - lowest
                                     : zone.polyphony;
        controller_->zones().setOutputChannels(zoneNumber_, static_cast<int>(lowest),
                                               static_cast<int>(std::clamp(voices, 0LL, 17LL)));
    }
    showStored();
}

void KeyboardZoneComponent::transpositionChanged() {
    // The zone's range limits the transposition; text that is not a whole
    // number changes nothing.
    if (const std::optional<int> semitones = integerIn(transposition))
        controller_->zones().setSetting(zoneNumber_, "outputTransposition", *semitones, true);
    showStored();
}

void KeyboardZoneComponent::pitchWheelRangeChanged() {
    // The zone limits the range; an infinite or larger than float number
    // stands at the float's limit, which the zone then limits the same way.
    if (const std::optional<double> semitones =
            NumberText::readReal(pitchWheelRange.getText().toStdString())) {
        // (+ 0 shows -0 as 0.)
        const float range =
            static_cast<float>(std::clamp(*semitones, -double{FLT_MAX}, double{FLT_MAX})) + 0.0f;
        controller_->zones().setSetting(zoneNumber_, "pitchWheelRange", range, true);
    }
    showStored();
}

void KeyboardZoneComponent::buttonClicked(juce::Button* button) {
    if (controller_ == nullptr || zoneNumber_ < 0)
        return;
    if (button == &voiceStealing) {
        const bool on = voiceStealing.getToggleState();
        controller_->zones().setSetting(zoneNumber_, "useVoiceStealing", on ? 1.0 : 0.0);
        showStored();
        return;
    }
    // The panel may be gone (its zone deleted) by the time a menu returns.
    juce::Component::SafePointer<KeyboardZoneComponent> self(this);
    if (button == &addMappingButton) {
        addMappingMenu().showMenuAsync(
            juce::PopupMenu::Options().withTargetComponent(&addMappingButton), [self](int result) {
                if (self != nullptr)
                    self->addMappingMenuItemChosen(result);
            });
    } else if (button == &controllersButton) {
        controllersMenu().showMenuAsync(
            juce::PopupMenu::Options().withTargetComponent(&controllersButton), [self](int result) {
                if (self != nullptr)
                    self->controllersMenuItemChosen(result);
            });
    }
}

juce::PopupMenu KeyboardZoneComponent::addMappingMenu() const {
    juce::PopupMenu menu;
    const bool experimental = controller_ != nullptr && controller_->experimentalMappingsEnabled();
    for (int type = 0; type < ZoneService::kMappingTypes; ++type) {
        if (type == kOnsetAngleType && !experimental)
            continue;
        menu.addItem(type + 1, juce::String(ZoneService::mappingTypeName(type)));
    }
    return menu;
}

void KeyboardZoneComponent::addMappingMenuItemChosen(int result) {
    if (controller_ == nullptr || zoneNumber_ < 0 || result < 1 ||
        result > ZoneService::kMappingTypes)
        return;
    controller_->addMappingFactory(zoneNumber_, result - 1);
}

juce::PopupMenu KeyboardZoneComponent::controllersMenu() const {
    MainApplicationController::ZoneSnapshot zone;
    // When the zone cannot be read the menu still opens, but with its items disabled.
    const bool known = controller_ != nullptr && controller_->zoneSnapshot(zoneNumber_, zone);
    juce::PopupMenu menu;
    menu.addItem(kSendPitchWheelRangeItem, "Send Pitchwheel Range RPN", known);
    menu.addSeparator();
    menu.addItem(kPitchWheelItem, "Retransmit from Keyboard:", false);
    menu.addSeparator();
    // The last argument sets the tick, which shows the zone's state at the time the menu is built.
    menu.addItem(kPitchWheelItem, "Pitch Wheel", known, zone.usesKeyboardPitchWheel);
    menu.addItem(kAftertouchItem, "Aftertouch", known, zone.usesKeyboardChannelPressure);
    menu.addItem(kModWheelItem, "CC 1 (Mod Wheel)", known, zone.usesKeyboardModWheel);
    menu.addItem(kOtherControllersItem, "Other Controllers", known,
                 zone.usesKeyboardMidiControllers);
    return menu;
}

void KeyboardZoneComponent::controllersMenuItemChosen(int result) {
    ZoneService* zones = this->zones();
    if (zones == nullptr)
        return;
    if (result == kSendPitchWheelRangeItem) {
        zones->sendPitchWheelRange(zoneNumber_);
        return;
    }
    MainApplicationController::ZoneSnapshot zone;
    const char* key = controllerSettingKey(result);
    if (key == nullptr || !controller_->zoneSnapshot(zoneNumber_, zone))
        return;
    const bool on = result == kPitchWheelItem   ? zone.usesKeyboardPitchWheel
                    : result == kAftertouchItem ? zone.usesKeyboardChannelPressure
                    : result == kModWheelItem   ? zone.usesKeyboardModWheel
                                                : zone.usesKeyboardMidiControllers;
    zones->setSetting(zoneNumber_, key, on ? 0.0 : 1.0);
}
