create memory "My OLK TxMemory"
deliver memory selector two
