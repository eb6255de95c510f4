#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// A single-line text editor of the panels whose text counts as confirmed when
// the user presses Return, or when it loses the keyboard focus after being
// edited. onConfirm then reads the text and applies it, and the owner shows
// what was stored. The panels' periodic synchronise leaves the text alone only
// while it is being typed: the editor has the focus and was edited since it
// last showed a value or was confirmed.
//
// Message thread only.
class ConfirmingTextEditor : public juce::TextEditor {
public:
    ConfirmingTextEditor();

    // Called with the editor's text on Return, and on focus loss when the text
    // changed since the last confirmation.
    std::function<void()> onConfirm;

    // Shows a value: replaces the text without counting as an edit, and ends
    // any edit in progress.
    void showText(const juce::String& text);

    // Whether the user is typing: focused and edited since the last value
    // shown or confirmed.
    bool isBeingTyped() const;

private:
    void confirm();

    bool edited_ = false;
    juce::String shown_; // the text last shown or confirmed
};
