#pragma once

// What the mapping editors' tests share: a real controller in a temporary
// configuration folder, a factory added to one of its zones as the windows
// add it, the factory's editor from the registry, and a user's ways with the
// editor's controls (typing and Return, focus loss, picking an item,
// clicking), each run to its end on the message loop. The cases are tables:
// a control changed and the settings it leaves, or settings changed and what
// the controls show at the next synchronise.

#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/MappingSettingsView.h"
#include "gui/MappingEditorRegistry.h"
#include "gui/MappingFactoryHandle.h"
#include "mappings/MappingFactory.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace editor_test {

// Mapping type indices, as "/add-mapping" and the windows number them.
enum MappingType {
    kControl = 0,
    kVibrato = 1,
    kPitchBend = 2,
    kSplitKey = 3,
    kMultiFinger = 4,
    kOnsetAngle = 5,
    kReleaseAngle = 6,
};

// Runs the message loop until everything posted so far (the controls'
// command messages, queued OSC commands) has run: the loop is first in,
// first out, so a marker posted last runs last.
inline void drainMessages() {
    auto done = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([done] { *done = true; });
    ASSERT_TRUE(test_support::pumpUntil([done] { return *done; }));
}

// A user's action on a control.
struct Input {
    enum Kind { Type, Choose, Click } kind = Type;
    std::string text; // typed, then Return
    int id = 0;       // the item picked
};
inline Input typed(const std::string& text) {
    return {Input::Type, text, 0};
}
inline Input chosen(int id) {
    return {Input::Choose, {}, id};
}
inline Input clicked() {
    return {Input::Click, {}, 0};
}

struct SettingValue {
    const char* key;
    double value;
};

// A control changed by the user (after the settings `before`), and the
// settings it must leave.
struct ChangeCase {
    const char* name;
    std::vector<SettingValue> before;
    const char* control; // the control's id
    Input input;
    std::vector<SettingValue> expected;
};

// Settings changed on the factory, and what a control shows at the next
// synchronise (see shown()).
struct ShowCase {
    const char* name;
    std::vector<SettingValue> settings;
    const char* control;
    std::string shown;
};

inline std::ostream& operator<<(std::ostream& os, const ChangeCase& c) {
    return os << c.name;
}
inline std::ostream& operator<<(std::ostream& os, const ShowCase& c) {
    return os << c.name;
}
// The name of a case in a table, for the test's name.
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// The editor's child with the id; fails the test when there is none.
template <class C> C& control(juce::Component& editor, const juce::String& id) {
    auto* found = dynamic_cast<C*>(editor.findChildWithID(id));
    if (found == nullptr)
        throw std::runtime_error("no control " + id.toStdString());
    return *found;
}

// What a control shows: a field's text, a box's item text ("" with none
// chosen), "on" or "off" for a toggle; "[disabled] " in front when greyed
// out.
inline std::string shown(juce::Component& editor, const juce::String& id) {
    juce::Component* c = editor.findChildWithID(id);
    if (c == nullptr)
        return "(missing)";
    std::string text;
    if (auto* field = dynamic_cast<juce::TextEditor*>(c))
        text = field->getText().toStdString();
    else if (auto* box = dynamic_cast<juce::ComboBox*>(c))
        text = box->getSelectedId() == 0 ? std::string() : box->getText().toStdString();
    else if (auto* toggle = dynamic_cast<juce::ToggleButton*>(c))
        text = toggle->getToggleState() ? "on" : "off";
    return (c->isEnabled() ? "" : "[disabled] ") + text;
}

// The item texts of a choice box, in order.
inline std::vector<std::string> items(juce::ComboBox& box) {
    std::vector<std::string> texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.push_back(box.getItemText(i).toStdString());
    return texts;
}

inline void typeInto(juce::TextEditor& field, const std::string& text) {
    field.setText(juce::String(text));
}
inline void pressReturn(juce::TextEditor& field) {
    field.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    drainMessages();
}
inline void loseFocus(juce::TextEditor& field) {
    field.focusLost(juce::Component::focusChangedDirectly);
    drainMessages();
}

inline void act(juce::Component& editor, const char* id, const Input& input) {
    switch (input.kind) {
    case Input::Type: {
        auto& field = control<juce::TextEditor>(editor, id);
        typeInto(field, input.text);
        pressReturn(field);
        break;
    }
    case Input::Choose:
        control<juce::ComboBox>(editor, id).setSelectedId(input.id, juce::sendNotificationSync);
        break;
    case Input::Click:
        control<juce::ToggleButton>(editor, id).triggerClick();
        drainMessages();
        break;
    }
}

class EditorTest : public ::testing::Test {
protected:
    // A new factory of the type at the end of the zone's list, named as the
    // windows name it.
    MappingFactoryHandle addFactory(int type, int zoneNumber = 0) {
        const int index = rig->addMappingFactory(zoneNumber, type);
        EXPECT_GE(index, 0);
        MainApplicationController::ZoneSnapshot snapshot;
        EXPECT_TRUE(rig->zoneSnapshot(zoneNumber, snapshot));
        return MappingFactoryHandle(rig.controller.get(), zoneNumber, index,
                                    snapshot.factoriesChangeCounter);
    }

    // A factory of the type, its editor built by the registry.
    std::unique_ptr<MappingEditorComponent> editorFor(int type, bool extended) {
        handle = addFactory(type);
        std::unique_ptr<MappingEditorComponent> editor;
        handle.with([&](MappingSettingsView& factory) {
            editor = extended ? MappingEditorRegistry::createExtendedEditor(factory, handle)
                              : MappingEditorRegistry::createShortEditor(factory, handle);
        });
        EXPECT_NE(editor, nullptr);
        return editor;
    }

    // A setting of the handle's factory, by preset key, or by a name of
    // `extraValues` for what the table does not carry.
    double value(const std::string& key) {
        double v = std::nan("");
        EXPECT_TRUE(handle.current());
        EXPECT_TRUE(rig->withMappingFactory(
            handle.zoneNumber(), handle.factoryIndex(), [&](MappingFactory& factory) {
                const auto extra = extraValues.find(key);
                v = extra != extraValues.end() ? extra->second(factory)
                                               : factory.settingValue(factory.settingIndex(key));
            }));
        return v;
    }
    void set(const std::vector<SettingValue>& settings) {
        for (const SettingValue& s : settings) {
            ASSERT_TRUE(handle.current());
            ASSERT_TRUE(rig->withMappingFactory(
                handle.zoneNumber(), handle.factoryIndex(), [&](MappingFactory& factory) {
                    const int index = factory.settingIndex(s.key);
                    ASSERT_GE(index, 0) << s.key;
                    ASSERT_EQ(factory.setSetting(index, s.value), MappingSetting::Outcome::Stored)
                        << s.key;
                }));
        }
    }

    void runChange(int type, bool extended, const ChangeCase& c) {
        auto editor = editorFor(type, extended);
        ASSERT_NE(editor, nullptr);
        set(c.before);
        editor->synchronize();
        act(*editor, c.control, c.input);
        for (const SettingValue& s : c.expected)
            EXPECT_FLOAT_EQ(static_cast<float>(value(s.key)), static_cast<float>(s.value)) << s.key;
        // The control shows what it stored, and a synchronise keeps it.
        const std::string after = shown(*editor, c.control);
        editor->synchronize();
        EXPECT_EQ(shown(*editor, c.control), after);
    }

    void runShow(int type, bool extended, const ShowCase& c) {
        auto editor = editorFor(type, extended);
        ASSERT_NE(editor, nullptr);
        set(c.settings);
        editor->synchronize();
        EXPECT_EQ(shown(*editor, c.control), c.shown);
        // Showing writes nothing back (the direction of an absolute input
        // shows "Normal" over the stored one, for one).
        for (const SettingValue& s : c.settings)
            EXPECT_FLOAT_EQ(static_cast<float>(value(s.key)), static_cast<float>(s.value)) << s.key;
    }

    TempFolder folder;
    ControllerRig rig{folder.path()};
    MappingFactoryHandle handle;
    std::map<std::string, std::function<double(MappingFactory&)>> extraValues;
};

} // namespace editor_test
