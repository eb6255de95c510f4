/*
 * Keeps a zone's rows and extended editor windows in step with its factories. synchronize()
 * compares the zone's factory counter and the names behind the handles with what is shown; on a
 * difference it rebuilds the rows first, then rebinds or closes windows, and after that refreshes
 * rows and windows one by one. Rows come from the list box asking refreshComponentForRow() for
 * them, and their buttons call back into showEditorWindow() and confirmDeletion(). Deletion only
 * tells the controller; the rows follow at a later synchronize().
 */
#include "gui/MappingListComponent.h"

#include "app/MainApplicationController.h"
#include "app/MappingSettingsView.h"
#include "core/MessageThreadCheck.h"
#include "gui/MappingEditorRegistry.h"
#include "gui/MappingExtendedEditorWindow.h"
#include "gui/MappingListItem.h"

#include <algorithm>

namespace {

// The counter is part of the comparison: zone 2, index 0, counter 5 and zone 2, index 0, counter 6
// are different, since the list may have been reordered in between. A window not yet rebound is
// therefore not found by a fresh handle.
bool sameFactory(const MappingFactoryHandle& a, const MappingFactoryHandle& b) {
    return a.controller() == b.controller() && a.zoneNumber() == b.zoneNumber() &&
           a.factoryIndex() == b.factoryIndex() &&
           a.factoriesChangeCounter() == b.factoriesChangeCounter();
}

// The framework's OK/Cancel box, with the question icon and its own button
// texts; it answers from the message loop.
void askWithAlertWindow(const juce::String& title, const juce::String& message,
                        std::function<void(bool)> answer) {
    juce::AlertWindow::showOkCancelBox(
        juce::MessageBoxIconType::QuestionIcon, title, message, {}, {}, nullptr,
        juce::ModalCallbackFunction::create(
            [answer = std::move(answer)](int result) { answer(result != 0); }));
}

} // namespace

MappingListComponent::MappingListComponent()
    : listBox_("Mappings", this), confirmation_(&askWithAlertWindow) {
    listBox_.setColour(juce::ListBox::outlineColourId, juce::Colour(128, 128, 128));
    listBox_.setColour(juce::ListBox::backgroundColourId, juce::Colours::white);
    listBox_.setOutlineThickness(1);
    listBox_.setRowHeight(kRowHeight);
    // One vertical scroll step moves by a whole row, 72 pixels.
    listBox_.getViewport()->setSingleStepSizes(20, kRowHeight);
    addAndMakeVisible(listBox_);
}

MappingListComponent::~MappingListComponent() {
    // The windows hold a reference to this list, so they go while it is still whole.
    editorWindows_.clear();
}

void MappingListComponent::setController(MainApplicationController* controller) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller == controller_)
        return;
    // The windows' handles carry the old controller's pointer, so they are closed before the
    // switch.
    editorWindows_.clear();
    controller_ = controller;
    shownFactoryGeneration_ = -1;
    if (zoneNumber_ >= 0)
        rebuildRows();
}

void MappingListComponent::setZoneNumber(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (zoneNumber == zoneNumber_)
        return;
    // The open windows belong to the old zone's factories.
    editorWindows_.clear();
    zoneNumber_ = zoneNumber;
    shownFactoryGeneration_ = -1;
    if (controller_ != nullptr)
        rebuildRows();
}

void MappingListComponent::synchronize() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller_ == nullptr || zoneNumber_ < 0)
        return;
    const int generation = controller_->zones().factoriesChangeCounter(zoneNumber_).value_or(-1);
    // The row check runs only when the counter is unchanged. It catches a zone made again under
    // the same number whose counter happens to match the one shown.
    if (generation != shownFactoryGeneration_ || rowsAreStale()) {
        shownFactoryGeneration_ = generation;
        rebuildRows();
        closeStaleWindows();
    }
    // Counted again, as the rebuild above may have changed the number of rows.
    const int rows = getNumRows();
    for (int row = 0; row < rows; ++row)
        if (MappingListItem* item = rowItem(row))
            item->synchronize();
    // The vector is being walked here, so a window's synchronize() must not open or close windows
    // of this list.
    for (const auto& window : editorWindows_)
        window->synchronize();
}

MappingExtendedEditorWindow*
MappingListComponent::editorWindowFor(const MappingFactoryHandle& handle) const {
    for (const auto& window : editorWindows_)
        if (sameFactory(window->factoryHandle(), handle))
            return window.get();
    return nullptr;
}

MappingExtendedEditorWindow*
MappingListComponent::openEditorWindow(const MappingFactoryHandle& handle) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    editorWindows_.push_back(std::make_unique<MappingExtendedEditorWindow>(*this, handle));
    return editorWindows_.back().get();
}

void MappingListComponent::showEditorWindow(const MappingFactoryHandle& handle) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (MappingExtendedEditorWindow* window = editorWindowFor(handle)) {
        window->setVisible(true);
        window->toFront(true);
        return;
    }
    // Stays false when the handle is stale, so no empty window opens for a factory that cannot be
    // reached.
    bool hasEditor = false;
    handle.with([&](MappingSettingsView& factory) {
        hasEditor = MappingEditorRegistry::hasExtendedEditor(factory);
    });
    if (hasEditor)
        openEditorWindow(handle);
}

void MappingListComponent::closeEditorWindow(MappingExtendedEditorWindow* window) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The pointer is only compared, so a window this list does not hold is ignored.
    const auto it = std::find_if(editorWindows_.begin(), editorWindows_.end(),
                                 [window](const auto& listed) { return listed.get() == window; });
    if (it == editorWindows_.end())
        return;
    // Taken out of the vector before it is destroyed, so the list no longer holds it while its
    // destructor runs. The window is deleted when this function returns; a caller inside the
    // window, such as its close button handler, must not touch its members afterwards.
    std::unique_ptr<MappingExtendedEditorWindow> closing = std::move(*it);
    editorWindows_.erase(it);
    closing->setVisible(false);
}

MappingExtendedEditorWindow* MappingListComponent::editorWindow(int index) const {
    if (index < 0 || index >= editorWindowCount())
        return nullptr;
    return editorWindows_[static_cast<std::size_t>(index)].get();
}

void MappingListComponent::confirmDeletion(const MappingFactoryHandle& handle) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    std::string name;
    std::string shortName;
    // The names are copied now, while the factory can be reached; a stale handle asks nothing.
    if (!handle.with([&](MappingSettingsView& factory) {
            name = factory.getName();
            shortName = factory.getShortName();
        }))
        return;
    // The answer comes later: by then the row may be gone and the zone's
    // factories may have changed, so the factory is looked up again.
    juce::Component::SafePointer<MappingListComponent> list(this);
    confirmation_(kDeleteTitle, kDeleteMessage, [list, handle, name, shortName](bool ok) {
        if (!ok || list == nullptr || list->controller_ == nullptr ||
            list->zoneNumber_ != handle.zoneNumber())
            return;
        // If a factory was added while the box was open, the handle has gone stale and the names
        // are used to find the new position. No match, or more than one, gives index -1 and
        // nothing is removed.
        const MappingFactoryHandle target =
            handle.current() ? handle : list->findFactory(name, shortName);
        if (target.factoryIndex() >= 0)
            list->controller_->removeMappingFactory(target.zoneNumber(), target.factoryIndex());
    });
}

void MappingListComponent::setConfirmation(Confirmation confirmation) {
    // An empty function brings the default box back, since calling an empty std::function would
    // throw.
    confirmation_ = confirmation ? std::move(confirmation) : Confirmation(&askWithAlertWindow);
}

MappingListItem* MappingListComponent::rowItem(int row) const {
    // The list box builds components only for rows in or near view, so callers must expect null
    // for rows scrolled away.
    return dynamic_cast<MappingListItem*>(listBox_.getComponentForRowNumber(row));
}

int MappingListComponent::getNumRows() {
    if (controller_ == nullptr || zoneNumber_ < 0)
        return 0;
    return controller_->zones().factoryCount(zoneNumber_);
}

// The row components paint their own background, so nothing is drawn beneath them.
void MappingListComponent::paintListBoxItem(int, juce::Graphics&, int, int, bool) {}

juce::Component* MappingListComponent::refreshComponentForRow(int rowNumber, bool,
                                                              juce::Component* existing) {
    // The list box hands over the ownership of the existing component: it must be either returned
    // or deleted here. It may also ask for rows past the end, which get an empty handle and no
    // component.
    const MappingFactoryHandle handle = handleAt(rowNumber);
    if (handle.factoryIndex() < 0) {
        delete existing;
        return nullptr;
    }
    auto* item = dynamic_cast<MappingListItem*>(existing);
    if (item == nullptr) {
        delete existing;
        item = new MappingListItem(*this);
        item->setFactory(handle);
    } else if (!sameFactory(item->factoryHandle(), handle) ||
               !reachesSame(handle, item->factoryName(), item->factoryShortName())) {
        // Reached only when the row would show another factory or holds an old handle.
        // setFactory() replaces the compact editor, so calling it at every refresh would throw
        // away text being typed.
        item->setFactory(handle);
    }
    return item;
}

void MappingListComponent::resized() {
    listBox_.setBounds(getLocalBounds().reduced(4));
}

// The counter is read together with the position, so the handle is current when made and goes
// stale at the next change of the zone's list.
MappingFactoryHandle MappingListComponent::handleAt(int factoryIndex) const {
    if (controller_ == nullptr || zoneNumber_ < 0 || factoryIndex < 0 ||
        factoryIndex >= controller_->zones().factoryCount(zoneNumber_))
        return {};
    return MappingFactoryHandle(
        controller_, zoneNumber_, factoryIndex,
        controller_->zones().factoriesChangeCounter(zoneNumber_).value_or(-1));
}

MappingFactoryHandle MappingListComponent::findFactory(const std::string& name,
                                                       const std::string& shortName) const {
    if (controller_ == nullptr || zoneNumber_ < 0)
        return {};
    int found = -1;
    for (const auto& factory : controller_->mappingFactorySnapshots(zoneNumber_)) {
        if (factory.name != name || factory.shortName != shortName)
            continue;
        if (found >= 0)
            return {}; // two of them: neither can be told to be the one
        found = factory.index;
    }
    // With no match found is still -1, which handleAt() turns into an empty handle.
    return handleAt(found);
}

bool MappingListComponent::reachesSame(const MappingFactoryHandle& handle, const std::string& name,
                                       const std::string& shortName) {
    bool same = false;
    handle.with([&](MappingSettingsView& factory) {
        same = factory.getName() == name && factory.getShortName() == shortName;
    });
    return same;
}

bool MappingListComponent::rowsAreStale() {
    const int rows = getNumRows();
    if (rows != shownRowCount_)
        return true;
    for (int row = 0; row < rows; ++row)
        if (MappingListItem* item = rowItem(row))
            if (!reachesSame(item->factoryHandle(), item->factoryName(), item->factoryShortName()))
                return true;
    // A window may belong to a row out of view, which the loop above cannot check. Handles that
    // are no longer current are left out, as a moved counter is compared in synchronize() already.
    for (const auto& window : editorWindows_)
        if (window->factoryHandle().current() &&
            !reachesSame(window->factoryHandle(), window->factoryName(),
                         window->factoryShortName()))
            return true;
    return false;
}

void MappingListComponent::rebuildRows() {
    // Noted before updateContent(), which asks for the rows again; rowsAreStale() compares later
    // counts with this one.
    shownRowCount_ = getNumRows();
    listBox_.updateContent();
    repaint();
}

void MappingListComponent::closeStaleWindows() {
    // The index moves on only when the window stays. With windows A, B and C and B closed at index
    // 1, C slides into index 1 and is looked at next; advancing would skip it.
    for (std::size_t i = 0; i < editorWindows_.size();) {
        MappingExtendedEditorWindow& window = *editorWindows_[i];
        if (reachesSame(window.factoryHandle(), window.factoryName(), window.factoryShortName())) {
            ++i;
            continue;
        }
        // A window whose names fit two factories gets an empty handle too, and is closed rather
        // than bound to the wrong one.
        const MappingFactoryHandle moved =
            findFactory(window.factoryName(), window.factoryShortName());
        if (moved.factoryIndex() >= 0) {
            window.rebind(moved);
            ++i;
        } else {
            closeEditorWindow(&window);
        }
    }
}
