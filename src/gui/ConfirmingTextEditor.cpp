/*
 * Routes the JUCE editor callbacks into one confirmation step, with a flag that keeps an untouched
 * field from confirming on focus loss.
 */
#include "gui/ConfirmingTextEditor.h"

ConfirmingTextEditor::ConfirmingTextEditor() {
    setMultiLine(false);
    setReturnKeyStartsNewLine(false);
    setCaretVisible(true);
    setPopupMenuEnabled(true);
    onTextChange = [this] { edited_ = true; };
    onReturnKey = [this] { confirm(); };
    onFocusLost = [this] {
        if (edited_)
            confirm();
    };
}

void ConfirmingTextEditor::showText(const juce::String& text) {
    if (getText() != text)
        setText(text, juce::dontSendNotification);
}

void ConfirmingTextEditor::confirm() {
    // Cleared first, so a focus loss during onConfirm does not confirm again.
    edited_ = false;
    if (onConfirm)
        onConfirm();
}
