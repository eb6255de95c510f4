/*
 * Keeps one factory's extended editor in a desktop window. The constructor and rebind() both go
 * through buildEditor(), which visits the factory through the handle, notes its names and makes
 * the editor the window's content. synchronize() then carries later changes into the editor and
 * the title, and closing goes through the list, which owns the window.
 */
#include "gui/MappingExtendedEditorWindow.h"

#include "app/MappingSettingsView.h"
#include "gui/MappingEditorRegistry.h"
#include "gui/MappingListComponent.h"

MappingExtendedEditorWindow::MappingExtendedEditorWindow(MappingListComponent& list,
                                                         const MappingFactoryHandle& handle)
    : juce::DocumentWindow({}, juce::Colour(211, 211, 211),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                           false),
      list_(list), handle_(handle) {
    setUsingNativeTitleBar(true);
    setResizable(false, false);
    buildEditor();
    setTopLeftPosition(60, 60);
    addToDesktop();
    setVisible(true);
}

MappingExtendedEditorWindow::~MappingExtendedEditorWindow() = default;

void MappingExtendedEditorWindow::rebind(const MappingFactoryHandle& handle) {
    handle_ = handle;
    // With the counter forgotten, the next synchronize() reads the factory even when its counter
    // has not moved.
    shownChangeCounter_.reset();
    buildEditor();
}

MappingEditorComponent* MappingExtendedEditorWindow::editor() const {
    return dynamic_cast<MappingEditorComponent*>(getContentComponent());
}

void MappingExtendedEditorWindow::synchronize() {
    // As a mapping row does: unchanged, and not being typed in, is skipped.
    if (!handle_.changedSince(shownChangeCounter_) && !hasKeyboardFocus(true))
        return;
    if (MappingEditorComponent* shown = editor()) {
        shown->synchronize();
        setName(shown->getDescription());
    }
}

void MappingExtendedEditorWindow::closeButtonPressed() {
    list_.closeEditorWindow(this); // deletes this window
}

void MappingExtendedEditorWindow::buildEditor() {
    std::unique_ptr<MappingEditorComponent> built;
    handle_.with([&](MappingSettingsView& factory) {
        // Noted even for a type without an extended editor; a stale handle leaves the earlier
        // names in place.
        factoryName_ = factory.getName();
        factoryShortName_ = factory.getShortName();
        if (MappingEditorRegistry::hasExtendedEditor(factory))
            built = MappingEditorRegistry::createExtendedEditor(factory, handle_);
    });
    if (built == nullptr) {
        clearContentComponent();
        return;
    }
    // setContentOwned() takes over the editor, so a plain pointer is kept for the call after it;
    // the true makes the window take the editor's size.
    MappingEditorComponent* shown = built.get();
    setContentOwned(built.release(), true);
    shown->synchronize();
}
