#pragma once

#include "gui/ConfirmingTextEditor.h"
#include "gui/MappingListComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class MainApplicationController;
class ZoneService;

// The content of one zone's tab: the zone's note range, MIDI output device,
// mode, output channels, transposition, pitch-wheel range and the keyboard
// controllers it passes on, the "Add Mapping..." menu, and below them the
// zone's mapping list.
//
// The panel names its zone by number and reaches it only through the
// controller, again at every call, so a zone deleted meanwhile (by an OSC
// command or a preset load) turns every handler into a no-op until the
// control panel removes the tab.
//
// Message thread only.
class KeyboardZoneComponent : public juce::Component,
                              private juce::ComboBox::Listener,
                              private juce::Button::Listener {
public:
    static constexpr int kWidth = 552;
    static constexpr int kHeight = 400;
    static constexpr int kMappingListTop = 168;
    static constexpr int kFirstListedNote = 12;
    static constexpr int kDisabledOutputId = 1;
    static constexpr int kFirstOutputDeviceId = 3;
    // Ids of the " Controllers..." menu.
    static constexpr int kSendPitchWheelRangeItem = 2001;
    static constexpr int kOtherControllersItem = 2000;
    // Items that switch a retransmitted keyboard controller, numbered as
    // the zone numbers the controllers (pitch wheel 128, channel pressure
    // 129, modulation wheel 1); the heading shares the pitch wheel's id but
    // is never picked.
    static constexpr int kPitchWheelItem = 128;
    static constexpr int kAftertouchItem = 129;
    static constexpr int kModWheelItem = 1;

    KeyboardZoneComponent();
    ~KeyboardZoneComponent() override;

    // Each synchronises the panel fully once both are set.
    void setMainApplicationController(MainApplicationController* controller);
    // zoneGeneration (ZoneService::generation) tells the zone apart from a
    // later zone that gets the same number (the control panel compares it).
    void setZone(int zoneNumber, std::uint64_t zoneGeneration);
    int zoneNumber() const { return zoneNumber_; }
    std::uint64_t zoneGeneration() const { return zoneGeneration_; }

    // Reads the zone into the controls, when its change counter has moved
    // since they last showed it (the output device and the mapping list are
    // looked at every time). A field the user is typing in (it has the
    // keyboard focus and was edited since it last showed a value) keeps its
    // text unless force is set, and is shown at a later call once the
    // typing ends; force also reads an unchanged zone and rebuilds the
    // output device list (after the device lists changed).
    void synchronize(bool force = false);

    // The two pop-up menus as shown by their buttons, and what picking item
    // `result` does (0: dismissed, nothing).
    juce::PopupMenu addMappingMenu() const;
    void addMappingMenuItemChosen(int result);
    juce::PopupMenu controllersMenu() const;
    void controllersMenuItemChosen(int result);

    // The zone's mapping list, below the controls.
    juce::Component* mappingListArea() const { return mappingList_.get(); }
    MappingListComponent& mappingList() { return *mappingList_; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The controls, for the window's tests.
    juce::ComboBox lowNote, highNote, outputDevice, mode;
    ConfirmingTextEditor pitchWheelRange, firstChannel, lastChannel, transposition;
    juce::ToggleButton voiceStealing;
    juce::TextButton controllersButton, addMappingButton;
    juce::GroupComponent rangeGroup, outputGroup;
    juce::Label toLabel, pitchWheelLabel, deviceLabel, modeLabel, channelsLabel, channelToLabel,
        transpositionLabel, mappingsLabel;

private:
    void comboBoxChanged(juce::ComboBox* box) override;
    void buttonClicked(juce::Button* button) override;

    void rebuildOutputDeviceList();
    void noteRangeChanged();
    void channelsChanged();
    void transpositionChanged();
    void pitchWheelRangeChanged();
    void outputDeviceChanged();
    void modeChanged();
    // The zone service while controller and zone number are set, or null.
    ZoneService* zones() const;
    // Reads the zone's snapshot into the controls.
    void showZone(bool force);
    void showField(ConfirmingTextEditor& field, const juce::String& text, bool force);
    void showOutputDevice(int device, bool force);
    // Whether synchronise may write a field now.
    static bool isFree(const ConfirmingTextEditor& field, bool force);
    // Whether text typed into a note box waits to be confirmed.
    static bool isBeingTyped(const juce::ComboBox& box);
    static void showNote(juce::ComboBox& box, int note, bool force);
    // Shows what the zone stored after a change made in a control.
    void showStored();

    MainApplicationController* controller_ = nullptr;
    int zoneNumber_ = -1;
    std::uint64_t zoneGeneration_ = 0;
    // The zone's change counter when the controls last showed it.
    int shownChangeCounter_ = 0;
    // A field kept its typed text over a value shown since.
    bool fieldsBehind_ = false;
    // Device id behind each device entry of the output list (entry id - 3).
    std::vector<int> outputDeviceIds_;
    static constexpr int kNothingShown = -100;
    int shownOutputDevice_ = kNothingShown;
    std::unique_ptr<MappingListComponent> mappingList_;
};
