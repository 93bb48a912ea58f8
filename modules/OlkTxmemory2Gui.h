// "My OLK TxMemory2": the text memory with the text to store and the recalled
// text on two separate pins.
#pragma once

#include "TextMemoryGui.h"

struct OlkTxmemory2Layout {
    static constexpr const mp::MpChar* uniqueId = u"My OLK TxMemory2";

    // The numbers hosts address the pins by.
    struct PinNumber {
        enum : int32_t {
            recallTarget = 1,  // written by a recall only
            storeSource = 2,   // read by a store only
            storeTrigger = 3,
            spareFlag = 4,  // never read
            recallTrigger = 5,
            selector = 6,  // 0 to 3 pick a stored text
            storedText0 = 10,
            storedText1 = 11,
            storedText2 = 12,
            storedText3 = 13,
        };
    };

    // The working pins of a store and a recall.
    static constexpr int32_t storeSource = PinNumber::storeSource;
    static constexpr int32_t recallTarget = PinNumber::recallTarget;
};

using OlkTxmemory2Gui = TextMemoryGui<OlkTxmemory2Layout>;
