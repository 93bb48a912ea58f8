// "My OLK TxMemory": the text memory with one working text, the source of a
// store and the target of a recall.
#pragma once

#include "TextMemoryGui.h"

struct OlkTxmemoryLayout {
    static constexpr const mp::MpChar* uniqueId = u"My OLK TxMemory";

    // The numbers hosts address the pins by.
    struct PinNumber {
        enum : int32_t {
            liveText = 1,  // read by a store, written by a recall
            storeTrigger = 2,
            spareFlag = 3,  // never read
            recallTrigger = 4,
            selector = 5,  // 0 to 3 pick a stored text
            storedText0 = 10,
            storedText1 = 11,
            storedText2 = 12,
            storedText3 = 13,
        };
    };

    // The working pins of a store and a recall.
    static constexpr int32_t storeSource = PinNumber::liveText;
    static constexpr int32_t recallTarget = PinNumber::liveText;
};

using OlkTxmemoryGui = TextMemoryGui<OlkTxmemoryLayout>;
