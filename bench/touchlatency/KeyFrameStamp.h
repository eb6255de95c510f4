#pragma once

#include "core/Node.h"
#include "core/TriggerDestination.h"
#include "keyboard/KeyTouchFrame.h"
#include "touchlatency/InsertLog.h"

namespace touchlatency {

// Follows one key's touch stream and stamps each frame into the insert log,
// with the key's board.
class KeyFrameStamp : public TriggerDestination {
public:
    KeyFrameStamp(Node<KeyTouchFrame>* node, int board, InsertLog& log) : board_(board), log_(log) {
        listenTo(node->triggerSource());
    }
    void onTrigger(TriggerSource*, Timestamp timestamp) override { log_.record(board_, timestamp); }

private:
    int board_;
    InsertLog& log_;
};

} // namespace touchlatency
