#pragma once

#include "gui/MappingFactoryHandle.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MainApplicationController;
class MappingExtendedEditorWindow;
class MappingListItem;

// The lower part of a zone panel: one row per mapping factory of the zone,
// and the extended editor windows opened from the rows. The list names its
// zone by number and reaches it through the controller; the zone panel calls
// synchronize() every 50 ms, which rebuilds the rows when the zone's set of
// factories has changed and closes the windows of factories that are gone.
//
// Message thread only.
class MappingListComponent : public juce::Component, public juce::ListBoxModel {
public:
    static constexpr int kRowHeight = 72;
    static constexpr const char* kDeleteTitle = "Delete mapping";
    static constexpr const char* kDeleteMessage = "Are you sure you want to delete this mapping?";

    // Asks the user a question and calls answer(true) for OK, answer(false)
    // for Cancel, later, from the message loop.
    using Confirmation = std::function<void(const juce::String& title, const juce::String& message,
                                            std::function<void(bool ok)> answer)>;

    MappingListComponent();
    ~MappingListComponent() override;

    // Each rebuilds the rows once both are set.
    void setController(MainApplicationController* controller);
    void setZoneNumber(int zoneNumber);
    MainApplicationController* controller() const { return controller_; }
    int zoneNumber() const { return zoneNumber_; }

    // Follows the zone: rebuilds the rows if its factories changed (closing
    // the windows of factories that are gone), then every row and window
    // shows its factory's current state.
    void synchronize();

    // The window of the handle's factory, or null.
    MappingExtendedEditorWindow* editorWindowFor(const MappingFactoryHandle& handle) const;
    // Opens a new extended editor window for the factory.
    MappingExtendedEditorWindow* openEditorWindow(const MappingFactoryHandle& handle);
    // "Details...": brings the factory's window to the front, or opens one if
    // its type has an extended editor.
    void showEditorWindow(const MappingFactoryHandle& handle);
    // Hides, forgets and deletes the window.
    void closeEditorWindow(MappingExtendedEditorWindow* window);
    int editorWindowCount() const { return static_cast<int>(editorWindows_.size()); }
    MappingExtendedEditorWindow* editorWindow(int index) const;

    // "Delete...": asks, and on OK deletes the handle's factory from the zone
    // (the row and any window go at the next synchronise).
    void confirmDeletion(const MappingFactoryHandle& handle);
    // Replaces the question box (the framework's OK/Cancel alert by default).
    void setConfirmation(Confirmation confirmation);

    // The row component showing a row, null when it is not built.
    MappingListItem* rowItem(int row) const;
    juce::ListBox& listBox() { return listBox_; }

    // ListBoxModel
    int getNumRows() override;
    void paintListBoxItem(int rowNumber, juce::Graphics& g, int width, int height,
                          bool rowIsSelected) override;
    juce::Component* refreshComponentForRow(int rowNumber, bool isRowSelected,
                                            juce::Component* existingComponentToUpdate) override;

    void resized() override;

private:
    // A handle for the factory at a position of the zone's list as it is now;
    // an empty handle when there is none.
    MappingFactoryHandle handleAt(int factoryIndex) const;
    // The handle of the only factory of the zone now with this type name and
    // short name; an empty handle when none or several have them.
    MappingFactoryHandle findFactory(const std::string& name, const std::string& shortName) const;
    // Whether the handle reaches a factory of this type name and short name:
    // a zone deleted and made again under the same number starts its factory
    // counter anew, so an old handle can look current and reach another
    // factory.
    static bool reachesSame(const MappingFactoryHandle& handle, const std::string& name,
                            const std::string& shortName);
    // Whether a row shows a factory other than the one at its place now.
    bool rowsAreStale();
    void rebuildRows();
    // Closes each window whose factory the zone no longer holds and moves the
    // others to their factory's new place.
    void closeStaleWindows();

    juce::ListBox listBox_;
    MainApplicationController* controller_ = nullptr;
    int zoneNumber_ = -1;
    std::vector<std::unique_ptr<MappingExtendedEditorWindow>> editorWindows_;
    int shownFactoryGeneration_ = -1;
    int shownRowCount_ = 0;
    Confirmation confirmation_;
};
