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
    if (getText() != text)
        setText(text, juce::dontSendNotification);
}

bool ConfirmingTextEditor::isBeingTyped() const {
    return edited_ && hasKeyboardFocus(true);
}

void ConfirmingTextEditor::confirm() {
    edited_ = false;
    if (onConfirm)
        onConfirm();
}
