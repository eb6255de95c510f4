#pragma once

// What the panels' tests share: typing into the panels' fields as a user
// does, a serial device of the test's own in the system's device list, a
// window on the tests' X server for the cases that need the keyboard focus,
// and the checks of a panel's snapshot.
//
// The panels' fixtures ask for the shared X server before they make any
// component: the framework connects to a display once per process, when it
// first needs one, so the server must be there before then for the window
// tests of the same process.

#include "SerialPortsLock.h"
#include "SharedXServer.h"
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace paneltest {

// Runs the message loop for about this long, so that what the controls post
// to themselves (confirmed text, clicks, list changes) is handled.
inline void pumpFor(int milliseconds) {
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

enum class Confirm { Return, FocusLoss };
inline const char* confirmName(Confirm how) {
    return how == Confirm::Return ? "Return" : "focus loss";
}

// Replaces the editor's text as typing does (the editor hears of the change)
// and confirms it with Return or by the loss of the keyboard focus.
inline void typeInto(juce::TextEditor& editor, const juce::String& text, Confirm how) {
    editor.setText(text, true);
    if (how == Confirm::Return)
        editor.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    else
        editor.focusLost(juce::Component::focusChangedDirectly);
    pumpFor(30);
}

// Types into the text field of an editable list, as a user does after
// clicking into it.
inline void typeInto(juce::ComboBox& box, const juce::String& text, Confirm how) {
    juce::Label* label = nullptr;
    for (juce::Component* child : box.getChildren())
        if (auto* l = dynamic_cast<juce::Label*>(child))
            label = l;
    ASSERT_NE(label, nullptr);
    label->showEditor();
    juce::TextEditor* editor = label->getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);
    typeInto(*editor, text, how);
    pumpFor(30);
}

// A serial device in the system's list (what listSensorDevices finds): a link
// under /dev/serial/by-id to a path of the test's choice, removed with the
// object. The lock keeps other tests from seeing it come and go.
class SerialDeviceLink {
public:
    explicit SerialDeviceLink(const std::string& target) {
        static int count = 0;
        for (const char* dir : {"/dev/serial", "/dev/serial/by-id"})
            if (::mkdir(dir, 0755) == 0)
                created_.insert(created_.begin(), dir);
        removeLinksOfEndedTests();
        path_ = std::string("/dev/serial/by-id/sonatiles-test-") + std::to_string(::getpid()) +
                "-" + std::to_string(++count);
        if (::symlink(target.c_str(), path_.c_str()) != 0)
            path_.clear();
    }
    ~SerialDeviceLink() {
        if (!path_.empty())
            ::unlink(path_.c_str());
        for (const std::string& dir : created_)
            ::rmdir(dir.c_str());
    }
    SerialDeviceLink(const SerialDeviceLink&) = delete;
    SerialDeviceLink& operator=(const SerialDeviceLink&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    // A test killed on its way (a time limit, Ctrl-C) leaves its link, and
    // the next run would list it, or open whatever terminal has its number
    // now: the links of test processes that have ended go first. (Made while
    // the serial ports' lock is held, so no live test's link is touched.)
    static void removeLinksOfEndedTests() {
        const std::string prefix = "sonatiles-test-";
        DIR* dir = ::opendir("/dev/serial/by-id");
        if (dir == nullptr)
            return;
        std::vector<std::string> ended;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) != 0)
                continue;
            const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                ended.push_back("/dev/serial/by-id/" + name);
        }
        ::closedir(dir);
        for (const std::string& path : ended)
            ::unlink(path.c_str());
    }

    std::string path_;
    std::vector<std::string> created_;
};

// A base of the panels' fixtures, so that the server is there before their
// members are made.
struct WithSharedXServer {
    WithSharedXServer() { xtest::sharedXServer(); }
};

// Puts a component in a window of its own on the shared X server and gives
// one of its controls the keyboard focus; false when the focus does not
// arrive.
class FocusWindow {
public:
    explicit FocusWindow(juce::Component& content) : content_(content) {
        content_.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        content_.setVisible(true);
    }
    ~FocusWindow() { content_.removeFromDesktop(); }
    FocusWindow(const FocusWindow&) = delete;
    FocusWindow& operator=(const FocusWindow&) = delete;

    bool focus(juce::Component& control) {
        return test_support::pumpUntil([&] {
            if (!control.hasKeyboardFocus(true)) {
                content_.toFront(true);
                control.grabKeyboardFocus();
            }
            return control.hasKeyboardFocus(true);
        });
    }

private:
    juce::Component& content_;
};

// The component with this id in the tree below root (root included), or null.
inline juce::Component* findById(juce::Component& root, const juce::String& id) {
    if (root.getComponentID() == id)
        return &root;
    for (juce::Component* child : root.getChildren())
        if (juce::Component* found = findById(*child, id))
            return found;
    return nullptr;
}

// ---- Snapshots -----------------------------------------------------------

inline juce::Image snapshotOf(juce::Component& component) {
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

// The panels' background grey, red, green and blue 210.
inline bool isBackground(juce::Colour c) {
    return c.getRed() == 210 && c.getGreen() == 210 && c.getBlue() == 210;
}

// Pixels in the rectangle clearly darker than the background: text, frames.
inline int inkPixels(const juce::Image& image, juce::Rectangle<int> area) {
    int count = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getBrightness() < 0.55f)
                ++count;
    return count;
}

// A group box's frame lies along the edges of its rectangle: its left, right
// and bottom lines within a few pixels inside them, at the middle of each
// edge.
inline void expectGroupFrame(const juce::Image& image, juce::Rectangle<int> box,
                             const std::string& name) {
    const int midY = box.getCentreY();
    const int midX = box.getCentreX();
    EXPECT_GT(inkPixels(image, {box.getX(), midY - 2, 6, 4}), 0) << name << " left edge";
    EXPECT_GT(inkPixels(image, {box.getRight() - 6, midY - 2, 6, 4}), 0) << name << " right edge";
    EXPECT_GT(inkPixels(image, {midX - 2, box.getBottom() - 6, 4, 6}), 0) << name << " bottom edge";
    // Nothing of the frame lies just outside the rectangle.
    EXPECT_EQ(inkPixels(image, {box.getX() - 3, midY - 2, 3, 4}), 0) << name << " outside left";
    EXPECT_EQ(inkPixels(image, {midX - 2, box.getBottom(), 4, 3}), 0) << name << " outside bottom";
}

// A label's text is drawn inside the label's bounds, from its left end (the
// framework narrows a text that is too wide rather than let it spill over).
inline void expectLabelText(const juce::Image& image, const juce::Label& label) {
    const juce::Rectangle<int> bounds = label.getBounds();
    const std::string text = label.getText().trim().toStdString();
    EXPECT_GT(inkPixels(image, bounds), 10) << text << " drawn";
    EXPECT_GT(inkPixels(image, bounds.withWidth(10)), 0) << text << " left-aligned";
    EXPECT_EQ(label.getFont().getHeight(), 15.0f) << text;
    EXPECT_EQ(label.getJustificationType(), juce::Justification::centredLeft) << text;
}

// Writes the snapshot as a PNG file into $SONATILES_SNAPSHOT_DIR, when set,
// for a person to look at.
inline void saveForLooking(const juce::Image& image, const char* name) {
    const char* dir = std::getenv("SONATILES_SNAPSHOT_DIR");
    if (dir == nullptr)
        return;
    const juce::File file = juce::File(dir).getChildFile(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (out.openedOk())
        png.writeImageToStream(image, out);
}

} // namespace paneltest
