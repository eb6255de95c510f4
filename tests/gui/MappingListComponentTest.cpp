// The mapping list of a zone panel on the real controller and zones: its rows
// follow the zone's factories however they are added and deleted, "Delete..."
// asks first, the extended editor windows stay one per factory and close
// when their factory is gone, and rows show what their type's editors offer.

#include "gui/MappingListComponent.h"
#include "WaitUntil.h"
#include "XvfbChildTest.h"
#include "app/ControllerTestSupport.h"
#include "app/MappingSettingsView.h"
#include "gui/MappingEditorRegistry.h"
#include "gui/MappingExtendedEditorWindow.h"
#include "gui/MappingListItem.h"
#include "mappings/MappingFactory.h"
#include "mappings/MappingTypeRegistry.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Drives a mapping list bound to zone 0 of a controller rig and compares its rows and editor
// windows with the factories the zone holds. Factories change through control commands, direct
// controller calls or the rows' own buttons; the list is then brought up to date with
// synchronize(), and only after that are rows read. Button clicks and control commands finish on
// the message loop, so the tests pump it until the expected state shows. One fixture leaves the
// list's own delete box in place, while a derived one stores the questions so that a test can
// answer them at a chosen moment. Handles, rather than row numbers, tie rows and windows to their
// factories.
constexpr int kControl = 0;
constexpr int kVibrato = 1;
constexpr int kPitchBend = 2;
constexpr int kOnsetAngle = 5;
constexpr int kReleaseAngle = 6;

class MappingListComponentTest : public ::testing::Test {
protected:
    // The list is bound to the zone while that has no factories, so the rows a test sees come from
    // its later synchronize() calls.
    MappingListComponentTest() {
        list.setSize(560, 8 * MappingListComponent::kRowHeight + 8);
        list.setController(&*rig);
        list.setZoneNumber(0);
    }

    // An OSC control command for zone 0, run to its end on the message
    // thread, as the receiver delivers it.
    void zoneCommand(const std::string& command, const char* types = "", int value = 0) {
        const std::string path = "/control/segment0" + command;
        // Only a type string starting with 'i' passes the value on. The default empty string
        // starts with the terminating zero, so "/mapping/<name>/delete" goes out without an
        // argument.
        if (types[0] == 'i')
            ASSERT_TRUE(deliverControlCommand(*rig, path.c_str(), types, value));
        else
            ASSERT_TRUE(deliverControlCommand(*rig, path.c_str(), types));
        // Delivery only queues the command. Waiting for the queue to empty means its effect on the
        // zone is in place when this helper returns.
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
    }

    // Gives an empty string past the last factory, so a surplus row shows up as a failed
    // comparison and not as an out-of-range access.
    std::string shortNameAt(int index) {
        const auto factories = rig->mappingFactorySnapshots(0);
        return index < static_cast<int>(factories.size())
                   ? factories[static_cast<std::size_t>(index)].shortName
                   : std::string();
    }

    // The type label of every row, checking on the way that each row names
    // the factory at its own position.
    std::vector<std::string> rowNames() {
        std::vector<std::string> names;
        for (int row = 0; row < list.getNumRows(); ++row) {
            MappingListItem* item = list.rowItem(row);
            // A missing row gets a placeholder, which keeps later names at their own positions in
            // the comparison and avoids a null dereference.
            if (item == nullptr) {
                names.push_back("(no row)");
                continue;
            }
            // Both strings are filled only if the handle reaches its factory; otherwise they stay
            // empty and the comparisons below fail as well.
            std::string reached;
            std::string type;
            EXPECT_TRUE(item->factoryHandle().with([&](MappingSettingsView& factory) {
                reached = factory.getShortName();
                type = factory.getName();
            }));
            // The name found through the row's handle is compared with the controller's name for
            // that position, which catches a row left pointing at a neighbour after a deletion.
            EXPECT_EQ(reached, shortNameAt(row)) << "row " << row;
            // Its editors were built for that factory's type.
            EXPECT_EQ(item->factoryName(), type) << "row " << row;
            names.push_back(item->typeLabel().getText().toStdString());
        }
        return names;
    }

    // The row's "Delete..." with the question answered.
    void deleteRow(int row, bool ok) {
        // Needs the fixture that stores the questions: with the framework's box nothing would
        // arrive in pendingAnswers and the wait below would fail. The caller has to synchronise
        // afterwards before it reads rows.
        MappingListItem* item = list.rowItem(row);
        ASSERT_NE(item, nullptr);
        item->deleteButton().triggerClick();
        // The click is handled on the message loop, so the question exists only after some
        // pumping.
        ASSERT_TRUE(test_support::pumpUntil([this] { return !pendingAnswers.empty(); }));
        // The answer is taken out and the store emptied before it is called, so that the next
        // deletion waits for its own question instead of finding this one.
        auto answer = pendingAnswers.back();
        pendingAnswers.clear();
        answer(ok);
    }

    // Adding returns the new factory's index in the zone, which is why zero counts as success.
    void addTypes(const std::vector<int>& types) {
        for (const int type : types)
            ASSERT_GE(rig->addMappingFactory(0, type), 0);
    }

    // Tests compare this counter before and after a zone is replaced, where the number of
    // factories may be the same on both sides.
    int factoriesChangeCounter() {
        MainApplicationController::ZoneSnapshot zone;
        EXPECT_TRUE(rig->zoneSnapshot(0, zone));
        return zone.factoriesChangeCounter;
    }

    // A row that does not exist yields a default handle, so callers need no null check of their
    // own.
    MappingFactoryHandle handleOfRow(int row) {
        MappingListItem* item = list.rowItem(row);
        return item != nullptr ? item->factoryHandle() : MappingFactoryHandle();
    }

    // The front-most of the desktop's windows.
    static juce::Component* frontWindow() {
        juce::Desktop& desktop = juce::Desktop::getInstance();
        // The desktop keeps its windows ordered from back to front, which puts the front-most at
        // the last index.
        return desktop.getNumComponents() > 0 ? desktop.getComponent(desktop.getNumComponents() - 1)
                                              : nullptr;
    }

    // The order of these members matters. The rig is built on the folder's path and the list
    // points at the rig's controller; destruction runs in reverse, so the list goes before the
    // controller and the controller before its folder.
    TempFolder folder;
    ControllerRig rig{folder.path()};
    MappingListComponent list;
    std::vector<std::function<void(bool)>> pendingAnswers;
    std::vector<std::string> askedTitles;
};

// Answers the list's question later, from the test, as a user would.
class AnsweredMappingListTest : public MappingListComponentTest {
protected:
    AnsweredMappingListTest() {
        // The replacement returns at once without an answer, leaving the deletion open until the
        // test calls the stored function with true for OK or false for Cancel.
        list.setConfirmation([this](const juce::String& title, const juce::String& message,
                                    std::function<void(bool)> answer) {
            askedTitles.push_back(title.toStdString() + ": " + message.toStdString());
            pendingAnswers.push_back(std::move(answer));
        });
    }
};

TEST_F(AnsweredMappingListTest, RowsFollowTheFactoriesAddedAndDeletedOverOscAndFromTheWindow) {
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> rows;
    };
    // The steps build on each other and cannot be reordered: deleting row 1 hits the vibrato only
    // because control, vibrato and pitch bend were added in that order. The lambdas run later, in
    // the loop, so shortNameAt(0) names whatever is first at that time.
    const std::vector<Step> steps = {
        {"a zone without factories", [] {}, {}},
        {"control added over OSC",
         [this] { zoneCommand("/add-mapping", "i", kControl); },
         {"Control"}},
        {"vibrato added over OSC",
         [this] { zoneCommand("/add-mapping", "i", kVibrato); },
         {"Control", "Vibrato"}},
        {"pitch bend added from the zone panel's menu",
         [this] { ASSERT_EQ(rig->addMappingFactory(0, kPitchBend), 2); },
         {"Control", "Vibrato", "Pitch\nBend"}},
        {"the vibrato deleted from its row",
         [this] { deleteRow(1, true); },
         {"Control", "Pitch\nBend"}},
        {"the control deleted over OSC",
         [this] { zoneCommand("/mapping/" + shortNameAt(0) + "/delete"); },
         {"Pitch\nBend"}},
        {"the pitch bend deleted from its row", [this] { deleteRow(0, true); }, {}},
        {"two factories added again",
         [this] {
             addTypes({kControl, kVibrato});
         },
         {"Control", "Vibrato"}},
        // The new zone 0 never shows the old one's counter.
        {"the zones cleared and other types added to the new zone 0",
         [this] {
             // The old zone and the new one both hold two factories, so their number would not
             // reveal the exchange; the differing counter does.
             const int counter = factoriesChangeCounter();
             rig->clearZones();
             addTypes({kOnsetAngle, kReleaseAngle});
             ASSERT_NE(factoriesChangeCounter(), counter);
         },
         {"Onset\nAngle", "Release\nAngle"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Rows are compared only after this call, whichever way the factories were changed.
        list.synchronize();
        EXPECT_EQ(list.getNumRows(), static_cast<int>(step.rows.size()));
        EXPECT_EQ(rowNames(), step.rows);
    }
    // Two of the steps delete from a row, and only those may ask. The deletions over OSC and the
    // clearing of the zones must add no question.
    EXPECT_EQ(askedTitles, std::vector<std::string>(
                               2, "Delete mapping: Are you sure you want to delete this mapping?"));
}

TEST_F(AnsweredMappingListTest, OnlyOkInTheDeleteBoxDeletesTheFactory) {
    struct Case {
        bool ok;
        std::vector<std::string> rows;
    };
    for (const Case& c : {Case{false, {"Control", "Vibrato"}}, Case{true, {"Vibrato"}}}) {
        SCOPED_TRACE(c.ok ? "OK" : "Cancel");
        // Each round starts from an empty zone, so the indices 0 and 1 asserted below hold again
        // after the previous round's deletion.
        rig->clearZones();
        ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
        ASSERT_EQ(rig->addMappingFactory(0, kVibrato), 1);
        list.synchronize();
        deleteRow(0, c.ok);
        list.synchronize();
        EXPECT_EQ(rowNames(), c.rows);
    }
}

TEST_F(AnsweredMappingListTest, AnAnswerGivenAfterTheFactoriesChangedDeletesTheOneAsked) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    ASSERT_EQ(rig->addMappingFactory(0, kVibrato), 1);
    list.synchronize();
    const std::string vibrato = shortNameAt(1);

    MappingListItem* item = list.rowItem(1);
    ASSERT_NE(item, nullptr);
    item->deleteButton().triggerClick();
    ASSERT_TRUE(test_support::pumpUntil([this] { return pendingAnswers.size() == 1; }));
    // Meanwhile an OSC command deletes the control in front of it.
    zoneCommand("/mapping/" + shortNameAt(0) + "/delete");
    // The question was asked for index 1, but the vibrato has moved to index 0 by now. An answer
    // that went by the old position would miss it and leave one factory behind.
    pendingAnswers.front()(true);
    list.synchronize();
    EXPECT_TRUE(rig->mappingFactorySnapshots(0).empty()) << vibrato << " was kept";

    // A question about a zone that went away answers into nothing.
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    list.synchronize();
    // The answer used above is still stored. Without this the wait for one question would succeed
    // at once, and front() would return the old answer.
    pendingAnswers.clear();
    list.rowItem(0)->deleteButton().triggerClick();
    ASSERT_TRUE(test_support::pumpUntil([this] { return pendingAnswers.size() == 1; }));
    ASSERT_TRUE(rig->removeZone(0));
    // The zone is gone along with the factory asked about, so confirming must have no effect; the
    // list is then expected to be empty.
    pendingAnswers.front()(true);
    list.synchronize();
    EXPECT_EQ(list.getNumRows(), 0);
}

// The framework's own box, on a real display, answered with its buttons.
TEST_F(MappingListComponentTest, TheFrameworksDeleteBoxAsksAndCancelKeepsTheFactory) {
    SONATILES_RUN_UNDER_XVFB();
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    list.synchronize();
    struct Case {
        const char* button;
        int factoriesLeft;
    };
    // Cancel has to come first: it leaves the one factory in place, and the OK round needs that
    // row to click on.
    for (const Case& c : {Case{"Cancel", 1}, Case{"OK", 0}}) {
        SCOPED_TRACE(c.button);
        list.rowItem(0)->deleteButton().triggerClick();
        juce::AlertWindow* box = nullptr;
        // The box opens from the message loop. Index 0 is the front-most modal component, and the
        // cast stays null until that is an alert window.
        ASSERT_TRUE(test_support::pumpUntil([&box] {
            box = dynamic_cast<juce::AlertWindow*>(
                juce::ModalComponentManager::getInstance()->getModalComponent(0));
            return box != nullptr;
        }));
        EXPECT_EQ(box->getName(), "Delete mapping");
        EXPECT_EQ(box->getNumButtons(), 2);
        box->triggerButtonClick(c.button);
        ASSERT_TRUE(test_support::pumpUntil([] {
            return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0;
        }));
        // The box being gone does not prove that its answer has been acted on. After Cancel the
        // count is meant to stay at 1, so there is no change to wait for, and the loop is run a
        // little longer instead.
        test_support::runMessageLoopBriefly();
        EXPECT_EQ(rig->mappingFactorySnapshots(0).size(),
                  static_cast<std::size_t>(c.factoriesLeft));
    }
}

TEST_F(MappingListComponentTest, RowsShowTheEditorsTheirTypeHas) {
    // Adding the types in ascending order to an empty zone makes index and type equal, which lets
    // the loop below use the type as the row number.
    for (int type = 0; type < MappingTypeRegistry::kNumTypes; ++type)
        ASSERT_EQ(rig->addMappingFactory(0, type), type);
    list.synchronize();
    ASSERT_EQ(list.getNumRows(), MappingTypeRegistry::kNumTypes);
    for (int type = 0; type < MappingTypeRegistry::kNumTypes; ++type) {
        SCOPED_TRACE(MappingTypeRegistry::typeName(type));
        MappingListItem* item = list.rowItem(type);
        ASSERT_NE(item, nullptr);
        bool hasShort = false;
        bool hasExtended = false;
        // The expectation comes from the registry's answer for this very factory, so a type that
        // gains an editor needs no change in the general checks.
        ASSERT_TRUE(item->factoryHandle().with([&](MappingSettingsView& factory) {
            hasShort = MappingEditorRegistry::hasShortEditor(factory);
            hasExtended = MappingEditorRegistry::hasExtendedEditor(factory);
        }));
        // The label and the compact editor exclude each other: the label shows exactly when the
        // type has no compact editor. Its text is checked even while it is hidden.
        EXPECT_EQ(item->noSettingsLabel().isVisible(), !hasShort);
        EXPECT_EQ(item->noSettingsLabel().getText(), "(no settings)");
        EXPECT_EQ(item->compactEditor() != nullptr, hasShort);
        EXPECT_EQ(item->detailsButton().isEnabled(), hasExtended);
        // These fixed expectations do not depend on the registry, so they still fail if the
        // registry and the row were wrong in the same way.
        if (type == kReleaseAngle || type == kOnsetAngle) {
            EXPECT_TRUE(item->noSettingsLabel().isVisible()); // no compact editor
        }
        if (type == kOnsetAngle) {
            EXPECT_FALSE(item->detailsButton().isEnabled()); // no extended editor
        }
    }
}

TEST_F(MappingListComponentTest, TheBypassSwitchAndTheFactoryFollowEachOther) {
    ASSERT_EQ(rig->addMappingFactory(0, kVibrato), 0);
    list.synchronize();
    // The pointer is used again after later synchronize() calls, so the test relies on the row
    // component being kept when only the bypass state changes.
    MappingListItem* item = list.rowItem(0);
    ASSERT_NE(item, nullptr);
    const auto bypassState = [this] { return rig->mappingFactorySnapshots(0).at(0).bypassState; };
    EXPECT_FALSE(item->bypassButton().getToggleState());

    // In the first round the click sets Bypassed, the factory is switched to not bypassed behind
    // the list's back, and the last click sets Bypassed again. The second round therefore starts
    // from Bypassed, and its first click gives NotBypassed.
    for (const bool bypassed : {true, false}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "not bypassed");
        item->bypassButton().triggerClick();
        const int expected = bypassed ? MappingFactory::Bypassed : MappingFactory::NotBypassed;
        EXPECT_TRUE(test_support::pumpUntil([&] { return bypassState() == expected; }));

        // Changed elsewhere, the switch shows it at the next synchronise.
        ASSERT_TRUE(rig->withMappingFactory(
            0, 0, [&](MappingFactory& factory) { factory.setBypassed(!bypassed); }));
        // Must come before the next click: a click inverts the state the switch shows, so an
        // outdated switch would send the wrong value.
        list.synchronize();
        EXPECT_EQ(item->bypassButton().getToggleState(), !bypassed);
        item->bypassButton().triggerClick(); // back to what this round set
        ASSERT_TRUE(test_support::pumpUntil([&] { return bypassState() == expected; }));
    }
}

TEST_F(MappingListComponentTest, DetailsTwiceOpensOneWindowAndBringsItToTheFront) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    // Two factories of the same type show that windows are kept per factory and not per type.
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 1);
    list.synchronize();
    bool hasExtended = false;
    handleOfRow(0).with([&](MappingSettingsView& factory) {
        hasExtended = MappingEditorRegistry::hasExtendedEditor(factory);
    });
    if (!hasExtended)
        GTEST_SKIP() << "no extended editor for Control yet";

    list.rowItem(0)->detailsButton().triggerClick();
    ASSERT_TRUE(test_support::pumpUntil([this] { return list.editorWindowCount() == 1; }));
    MappingExtendedEditorWindow* first = list.editorWindow(0);
    EXPECT_NE(first->editor(), nullptr);
    list.rowItem(1)->detailsButton().triggerClick();
    ASSERT_TRUE(test_support::pumpUntil([this] { return list.editorWindowCount() == 2; }));
    // With the second window in front, the later click on row 0 has something to change; otherwise
    // the front check would pass without the window being raised.
    EXPECT_EQ(frontWindow(), list.editorWindow(1));

    list.rowItem(0)->detailsButton().triggerClick();
    // The window count is already 2 before this click, so the wait is on the window order, and the
    // count is checked afterwards.
    EXPECT_TRUE(test_support::pumpUntil([first] { return frontWindow() == first; }));
    EXPECT_EQ(list.editorWindowCount(), 2);
    EXPECT_EQ(list.editorWindowFor(handleOfRow(0)), first);
    EXPECT_EQ(frontWindow(), first);
    EXPECT_TRUE(first->isVisible());
}

TEST_F(MappingListComponentTest, AnOpenWindowIsBroughtToTheFrontInsteadOfOpeningAnother) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    ASSERT_EQ(rig->addMappingFactory(0, kVibrato), 1);
    list.synchronize();
    MappingExtendedEditorWindow* first = list.openEditorWindow(handleOfRow(0));
    // Opening directly gives a window for the vibrato too, although the registry has no extended
    // editor for that type. The Details route, by contrast, depends on the type having one.
    MappingExtendedEditorWindow* second = list.openEditorWindow(handleOfRow(1));
    EXPECT_EQ(first->getScreenPosition(), juce::Point<int>(60, 60));
    EXPECT_TRUE(first->isOnDesktop());
    EXPECT_EQ(frontWindow(), second);

    // Hiding the window leaves it in the list's collection. Showing it again must find that same
    // window, make it visible and raise it, with the count still 2.
    first->setVisible(false);
    list.showEditorWindow(handleOfRow(0));
    EXPECT_EQ(list.editorWindowCount(), 2);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(frontWindow(), first);
}

TEST_F(MappingListComponentTest, WindowsFollowTheirFactoryAndCloseWhenItIsGone) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    ASSERT_EQ(rig->addMappingFactory(0, kVibrato), 1);
    list.synchronize();
    list.openEditorWindow(handleOfRow(0));
    list.openEditorWindow(handleOfRow(1));
    // The names are kept now because positions shift as factories are deleted, and the steps below
    // need them after that.
    const std::string control = shortNameAt(0);
    const std::string vibrato = shortNameAt(1);

    // The short names of the factories whose windows are open, each checked
    // to reach its own factory.
    const auto windowsReach = [this] {
        std::vector<std::string> names;
        for (int i = 0; i < list.editorWindowCount(); ++i) {
            // This text survives if the handle no longer reaches a factory, so a window left open
            // for a deleted one appears in the comparison as "(stale)".
            std::string reached = "(stale)";
            list.editorWindow(i)->factoryHandle().with(
                [&](MappingSettingsView& factory) { reached = factory.getShortName(); });
            names.push_back(reached);
        }
        return names;
    };

    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> windows;
    };
    // After the control is deleted and added again the zone holds vibrato, pitch bend and control,
    // in that order. The new control gets no window even though its name is the same, removing
    // index 0 then hits the vibrato, and row 0 becomes the pitch bend for the next step.
    const std::vector<Step> steps = {
        {"another factory added over OSC",
         [&] { zoneCommand("/add-mapping", "i", kPitchBend); },
         {control, vibrato}},
        {"the control deleted over OSC",
         [&] { zoneCommand("/mapping/" + control + "/delete"); },
         {vibrato}},
        {"a control added again, under the same name",
         [&] { zoneCommand("/add-mapping", "i", kControl); },
         {vibrato}},
        {"the vibrato deleted from the window's zone",
         [&] { ASSERT_TRUE(rig->removeMappingFactory(0, 0)); },
         {}},
        // Short names are made from the type's name.
        {"a window opened on the pitch bend",
         [&] { list.openEditorWindow(handleOfRow(0)); },
         {"pitchbend"}},
        {"the zones cleared and a vibrato at the same place",
         [&] {
             // The zone has two factories before and after the exchange, and the vibrato takes the
             // pitch bend's index. The window must close all the same, since its own factory is
             // gone.
             const int counter = factoriesChangeCounter();
             rig->clearZones();
             addTypes({kVibrato, kControl});
             ASSERT_NE(factoriesChangeCounter(), counter);
         },
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Windows of deleted factories are expected to be closed once this has run, so the check
        // comes after it and not straight after the step.
        list.synchronize();
        EXPECT_EQ(windowsReach(), step.windows);
    }

    // A zone deleted takes its windows with it.
    list.openEditorWindow(handleOfRow(0));
    ASSERT_EQ(list.editorWindowCount(), 1);
    ASSERT_TRUE(rig->removeZone(0));
    list.synchronize();
    EXPECT_EQ(list.editorWindowCount(), 0);
    EXPECT_EQ(list.getNumRows(), 0);
}

TEST_F(MappingListComponentTest, TheCloseButtonClosesTheWindow) {
    ASSERT_EQ(rig->addMappingFactory(0, kControl), 0);
    list.synchronize();
    // The safe pointer turns null when the component is deleted, so the check below can tell that
    // the window was destroyed; a raw pointer would be left dangling.
    juce::Component::SafePointer<MappingExtendedEditorWindow> window =
        list.openEditorWindow(handleOfRow(0));
    // No messages are pumped before the checks, so the window has to be deleted within this call.
    window->closeButtonPressed();
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(list.editorWindowCount(), 0);
    // Details opens a new one where the type has an extended editor.
    list.showEditorWindow(handleOfRow(0));
    bool hasExtended = false;
    handleOfRow(0).with([&](MappingSettingsView& factory) {
        hasExtended = MappingEditorRegistry::hasExtendedEditor(factory);
    });
    EXPECT_EQ(list.editorWindowCount(), hasExtended ? 1 : 0);
}

} // namespace
