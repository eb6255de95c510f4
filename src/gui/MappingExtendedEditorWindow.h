#pragma once

#include "gui/MappingEditorComponent.h"
#include "gui/MappingFactoryHandle.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

class MappingListComponent;

// The window of one factory's extended editor, opened from its row's
// "Details..." and owned by the zone's mapping list. It names the factory by
// a handle, and also by its type and short name, so that the list can find
// the factory again when the zone's list of factories changes (and close the
// window when it is gone). The close button asks the list to close it.
//
// Message thread only.
class MappingExtendedEditorWindow : public juce::DocumentWindow {
public:
    // Builds the factory's extended editor as the content when the handle
    // still reaches the factory and its type has one; places the window at
    // (60, 60) on the desktop and shows it.
    MappingExtendedEditorWindow(MappingListComponent& list, const MappingFactoryHandle& handle);
    ~MappingExtendedEditorWindow() override;

    const MappingFactoryHandle& factoryHandle() const { return handle_; }
    // The type's display name and the short name the factory had when the
    // window was (last) bound to it.
    const std::string& factoryName() const { return factoryName_; }
    const std::string& factoryShortName() const { return factoryShortName_; }
    // Binds the window to the same factory at its new place in the zone's
    // list: the editor is built again on the new handle.
    void rebind(const MappingFactoryHandle& handle);
    // The editor, null when the factory had none.
    MappingEditorComponent* editor() const;

    // The editor synchronises and the title becomes its description.
    void synchronize();

    void closeButtonPressed() override;

private:
    void buildEditor();

    MappingListComponent& list_;
    MappingFactoryHandle handle_;
    // The factory's change counter when the window last showed it.
    std::optional<std::uint64_t> shownChangeCounter_;
    std::string factoryName_;
    std::string factoryShortName_;
};
