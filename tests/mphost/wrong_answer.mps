# An answer other than the one expected.
create a "My OLK TxMemory"
deliver a 99 int 1
expect answer OK
