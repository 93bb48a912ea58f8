create memory "My OLK TxMemory"
deliver memory liveText "no end
