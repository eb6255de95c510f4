/*
 * Forwards to the KeyboardDisplay; its full definition is needed here to return it as an
 * OpenGLDisplayBase.
 */
#include "app/DisplayService.h"

#include "keyboard/KeyboardDisplay.h"

OpenGLDisplayBase& DisplayService::scene() {
    return display_;
}

void DisplayService::setPainter(KeyboardDisplayPainter* painter) {
    display_.setPainter(painter);
}

KeyboardScene::Geometry DisplayService::geometry() const {
    return display_.geometry();
}
