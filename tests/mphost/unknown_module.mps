create memory "My OLK TxMemory3"
