#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// A single-line text editor of the panels whose text counts as confirmed when
// the user presses Return, or when it loses the keyboard focus after being
// edited. onConfirm then reads the text and applies it; while the editor has
// the focus, the panels' periodic synchronise leaves its text alone.
//
// Message thread only.
class ConfirmingTextEditor : public juce::TextEditor {
public:
    ConfirmingTextEditor();

    // Called with the editor's text on Return, and on focus loss when the text
    // changed since the last confirmation.
    std::function<void()> onConfirm;

    // Shows a value: replaces the text without counting as an edit.
    void showText(const juce::String& text);

private:
    void confirm();

    bool edited_ = false;
};
