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
    edited_ = false;
    shown_ = text;
    if (getText() != text)
        setText(text, juce::dontSendNotification);
}

bool ConfirmingTextEditor::isBeingTyped() const {
    // The change notice comes asynchronously, after a key's text is in: a
    // text that differs from the one shown counts at once.
    return hasKeyboardFocus(true) && (edited_ || getText() != shown_);
}

void ConfirmingTextEditor::confirm() {
    edited_ = false;
    shown_ = getText();
    if (onConfirm)
        onConfirm();
}
