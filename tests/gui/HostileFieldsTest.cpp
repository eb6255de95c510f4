// Every number field of the control panel, its zone panel and a mapping's
// compact editor, given every hostile text of the table as a user types it
// (the field has the keyboard focus and keeps it, Return confirms): the
// field stores what the table says or keeps its value, and shows what was
// stored at once.

#include "HostileFieldTexts.h"
#include "PanelTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/MidiNoteNames.h"
#include "gui/ControlWindowMainComponent.h"
#include "gui/KeyboardZoneComponent.h"
#include "gui/editors/MappingSettingsEditorComponent.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using paneltest::pumpFor;

namespace {

// Zero-based type number, as addMappingFactory takes it; the zone panel's add-mapping menu counts
// the same types from 1.
constexpr int kVibratoType = 1;

// An editable combo box keeps its text in a child label, found here by type. Null when the box has
// no such child, which typeAndReturn checks before it opens the editor.
juce::Label* labelOf(juce::ComboBox& box) {
    for (juce::Component* child : box.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}

// Takes a double so that it can serve directly as a row's `shown` function, while `stored` passes
// it whole note numbers. Notes below the first listed one have no entry in the box and show as
// plain digits.
juce::String noteText(double note) {
    const int n = static_cast<int>(note);
    return n >= KeyboardZoneComponent::kFirstListedNote ? juce::String(MidiNoteNames::name(n))
                                                        : juce::String(n);
}

class HostileFieldsTest : public ::testing::Test, protected paneltest::WithSharedXServer {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without an X server the
        // test stops here and not at the first field.
        ASSERT_NE(xtest::sharedXServer(), nullptr) << "no X server for the keyboard focus";
        panel.setMainApplicationController(rig.controller.get());
        panel.setCurrentDeviceListGeneration(rig->deviceListGeneration());
        panel.updateDeviceLists();
        // The vibrato mapping provides the "Threshold:" field of the last table row, so it has to
        // exist before the ticks that bring the panel up to date. A negative result means that
        // nothing was added.
        ASSERT_GE(rig->addMappingFactory(0, kVibratoType), 0);
        tick();
        window = std::make_unique<paneltest::FocusWindow>(panel);
        ASSERT_NE(zonePanel(), nullptr);
    }
    // The window was built around the panel, so it goes first, while the panel and the controller
    // still exist.
    void TearDown() override { window.reset(); }

    // Alternates synchronising with short runs of the message loop, so that work queued by one
    // pass is done before the next pass looks at the controller.
    void tick(int times = 3) {
        for (int i = 0; i < times; ++i) {
            panel.synchronize();
            pumpFor(5);
        }
    }
    KeyboardZoneComponent* zonePanel() const { return panel.zonePanel(0); }
    // The assertion leaves only this helper: the failure is recorded, but the caller carries on,
    // so its callback must not be the only thing that sets a result.
    void onZone(const std::function<void(MidiKeyboardSegment&)>& fn) {
        ASSERT_TRUE(rig->withZone(0, fn));
    }
    // A function that returns a value cannot use ASSERT; when the zone is missing, the failure is
    // recorded and the default snapshot comes back.
    MainApplicationController::ZoneSnapshot zone() {
        MainApplicationController::ZoneSnapshot snapshot;
        EXPECT_TRUE(rig->zoneSnapshot(0, snapshot));
        return snapshot;
    }
    // The mapping from SetUp is the only one this fixture adds, hence front(). The value is
    // returned right after onZone, so the callback must have run by then; if the zone is missing
    // the result is 0.
    double threshold() {
        double value = 0.0;
        onZone([&value](MidiKeyboardSegment& z) {
            MappingFactory* factory = z.mappingFactories().front();
            value = factory->settingValue(factory->settingIndex("vibratoOnsetThresholdX"));
        });
        return value;
    }

    // A number field: how it is found and reset to a known value, what it
    // stores (as its text shows it) and how a value shows.
    struct Field {
        const char* name;
        hostile::Kind kind;
        double minimum, maximum;
        // The value set before every text and also the one expected afterwards when the text is
        // refused.
        double resetValue;
        // A function and not a pointer, so that the control is looked up again for every text,
        // after the reset and its ticks.
        std::function<juce::Component*()> control;
        std::function<void(double)> reset;
        std::function<juce::String()> stored;
        std::function<juce::String(double)> shown;
    };

    // The rows capture this fixture, so the table must not outlive it. Helpers that are local to
    // this function are captured by copy, because the rows are called after it has returned.
    std::vector<Field> fields() {
        const auto text = [this](ConfirmingTextEditor ControlWindowMainComponent::*member) {
            return [this, member]() -> juce::Component* { return &(panel.*member); };
        };
        const auto zoneText = [this](ConfirmingTextEditor KeyboardZoneComponent::*member) {
            return [this, member]() -> juce::Component* { return &(zonePanel()->*member); };
        };
        const auto zoneBox = [this](juce::ComboBox KeyboardZoneComponent::*member) {
            return [this, member]() -> juce::Component* { return &(zonePanel()->*member); };
        };
        // The cast drops any fraction, so that a whole number is written without a decimal point,
        // as the integer fields show it.
        const auto integer = [](double v) { return juce::String(static_cast<int>(v)); };
        // Sets mode, lowest channel and voices together, because both channel fields depend on all
        // three. The lowest channel counts from 0: the first channel's reset value 3 gives lowest
        // 2, and with 4 voices the channels 3 to 6.
        const auto polyphonic = [this](int lowest, int voices) {
            onZone([lowest, voices](MidiKeyboardSegment& z) {
                z.setModePolyphonic();
                z.setOutputChannelLowest(lowest);
                z.setPolyphony(voices);
            });
        };
        // Clears the list first, so that the front() read by the `stored` functions is the
        // destination added here and not one from an earlier text.
        const auto destination = [this](const char* host, int port) {
            rig->clearOscDestinations();
            rig->addOscDestination(host, std::to_string(port));
        };
        using hostile::Kind;
        return {
            {"OSC input port", Kind::Port, 1, 65535, 9123,
             text(&ControlWindowMainComponent::oscInputPort),
             [this](double v) { rig->setOscReceivePort(static_cast<int>(v)); },
             [this] { return juce::String(rig->oscReceivePort()); }, integer},
            {"OSC output port", Kind::Port, 1, 65535, 9000,
             text(&ControlWindowMainComponent::oscPort),
             [destination](double v) { destination("127.0.0.1", static_cast<int>(v)); },
             [this] { return juce::String(rig->oscDestinations().front().port); }, integer},
            {"OSC output host", Kind::Host, 0, 0, 0, text(&ControlWindowMainComponent::oscHost),
             [destination](double) { destination("127.0.0.5", 9000); },
             [this] { return juce::String(rig->oscDestinations().front().host); },
             [](double) { return juce::String("127.0.0.5"); }},
            {"pitch-wheel range", Kind::Real, 0, 48, 2,
             zoneText(&KeyboardZoneComponent::pitchWheelRange),
             [this](double v) {
                 onZone(
                     [v](MidiKeyboardSegment& z) { z.setPitchWheelRange(static_cast<float>(v)); });
             },
             [this] { return juce::String(zone().pitchWheelRange, 1); },
             [](double v) { return juce::String(static_cast<float>(v), 1); }},
            {"first channel", Kind::Integer, 1, 16, 3,
             zoneText(&KeyboardZoneComponent::firstChannel),
             [polyphonic](double v) { polyphonic(static_cast<int>(v) - 1, 4); },
             [this] { return juce::String(zone().outputChannelLowest + 1); }, integer},
            {"last channel", Kind::Integer, 1, 16, 4, zoneText(&KeyboardZoneComponent::lastChannel),
             [polyphonic](double v) { polyphonic(0, static_cast<int>(v)); },
             [this] {
                 // One snapshot supplies both numbers. The zero-based lowest channel plus the
                 // voices is the one-based last channel: 0 + 4 = 4 after the reset.
                 const auto z = zone();
                 return juce::String(z.outputChannelLowest + z.polyphony);
             },
             integer},
            {"transposition", Kind::Integer, -48, 48, 5,
             zoneText(&KeyboardZoneComponent::transposition),
             [this](double v) {
                 onZone([v](MidiKeyboardSegment& z) {
                     z.setOutputTransposition(static_cast<int>(v));
                 });
             },
             [this] { return juce::String(zone().outputTransposition); }, integer},
            // The low note may go up to the highest note, the high one down to
            // the low note (30).
            {"low note", Kind::Integer, 0, 127, 30, zoneBox(&KeyboardZoneComponent::lowNote),
             [this](double v) {
                 // Sets both ends, so that whatever an earlier text did to the high note is undone
                 // before the next one.
                 onZone([v](MidiKeyboardSegment& z) { z.setNoteRange(static_cast<int>(v), 90); });
             },
             [this] { return noteText(zone().noteMin); }, noteText},
            {"high note", Kind::Integer, 30, 127, 90, zoneBox(&KeyboardZoneComponent::highNote),
             [this](double v) {
                 // The low note must stay at 30 here, because the row gives 30 as the minimum for
                 // the high note.
                 onZone([v](MidiKeyboardSegment& z) { z.setNoteRange(30, static_cast<int>(v)); });
             },
             [this] { return noteText(zone().noteMax); }, noteText},
            {"vibrato threshold", Kind::Real, 0, 1, 0.25,
             [this] { return paneltest::findById(zonePanel()->mappingList(), "Threshold:"); },
             [this](double v) {
                 onZone([v](MidiKeyboardSegment& z) {
                     MappingFactory* factory = z.mappingFactories().front();
                     factory->setSetting(factory->settingIndex("vibratoOnsetThresholdX"), v);
                 });
             },
             [this] {
                 // Both sides of the comparison go through the editor's own formatter, so the
                 // stored number is compared as the two decimals the field can show, such as 0.25.
                 return MappingSettingsEditorComponent::formatNumber(
                     threshold(), MappingSettingsEditorComponent::NumberFormat::TwoDecimals);
             },
             [](double v) {
                 return MappingSettingsEditorComponent::formatNumber(
                     v, MappingSettingsEditorComponent::NumberFormat::TwoDecimals);
             }},
        };
    }

    // Types the text as a user does, into the field or the note box's editor,
    // and presses Return; the text editor typed into, which keeps the focus.
    juce::TextEditor* typeAndReturn(juce::Component& control, const std::string& text) {
        // Null for a note box, whose editor does not exist until its label is asked to open one
        // below.
        juce::TextEditor* editor = dynamic_cast<juce::TextEditor*>(&control);
        if (auto* box = dynamic_cast<juce::ComboBox*>(&control)) {
            juce::Label* label = labelOf(*box);
            if (label == nullptr)
                return nullptr;
            label->showEditor();
            editor = label->getCurrentTextEditor();
        }
        // Without the keyboard focus the typing would not be what a user does, so the caller gets
        // null and reports it.
        if (editor == nullptr || !window->focus(*editor))
            return nullptr;
        // With everything selected, the insertion replaces the old text instead of adding to it.
        editor->selectAll();
        // Inserting at the caret passes the editor's input filter, which setText would bypass.
        editor->insertTextAtCaret(juce::String::fromUTF8(text.c_str()));
        editor->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
        // A note box hears of its new text through the message loop.
        pumpFor(20);
        return editor;
    }

    // The order of these members matters: the rig is built from the folder's path, and the panel
    // and window are destroyed before the controller they work on.
    TempFolder folder;
    ControllerRig rig{folder.path()};
    ControlWindowMainComponent panel;
    std::unique_ptr<paneltest::FocusWindow> window;
};

TEST_F(HostileFieldsTest, EveryFieldStoresTheLimitedNumberOrKeepsItsValue) {
    for (const Field& field : fields()) {
        for (const hostile::Text& t : hostile::texts()) {
            SCOPED_TRACE(std::string(field.name) + " given " + t.name);
            // Every text starts from the same value, so a refused text cannot pass by finding what
            // the text before it stored.
            field.reset(field.resetValue);
            tick();
            juce::Component* control = field.control();
            ASSERT_NE(control, nullptr);
            // The expectation is built as text. If storedValue gives 48 for the transposition,
            // "48" is expected; if it gives nothing, the reset value 5 is used and "5" is
            // expected.
            const juce::String expected =
                field.shown(hostile::storedValue(t, field.kind, field.minimum, field.maximum)
                                .value_or(field.resetValue));
            // Ends the whole test, since the remaining fields could not get the focus either.
            ASSERT_NE(typeAndReturn(*control, t.text), nullptr) << "no focus";
            EXPECT_EQ(field.stored(), expected);
            // Shown at once, before any synchronise, and kept by the next.
            const auto* box = dynamic_cast<juce::ComboBox*>(control);
            // Reads the control itself and not the editor typed into: for a note box that is the
            // text of the box, for the other fields the text of the editor.
            const auto shownText = [&] {
                return box != nullptr ? box->getText()
                                      : dynamic_cast<juce::TextEditor*>(control)->getText();
            };
            EXPECT_EQ(shownText(), expected);
            tick();
            EXPECT_EQ(shownText(), expected);
        }
    }
}

} // namespace
