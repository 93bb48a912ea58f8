create memory "My OLK TxMemory"
deliver memory liveText "fine"
deliver memory selectr 2
