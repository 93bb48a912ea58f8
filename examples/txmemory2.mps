# "My OLK TxMemory2": the text to store and the recalled text are two pins.
create memory "My OLK TxMemory2"
deliver memory storeSource "to keep"
deliver memory selector 1
set memory storeTrigger true
expect memory storedText1 "to keep"

deliver memory storedText3 "from the host"
set memory selector 3
set memory recallTrigger true
expect memory recallTarget "from the host"

# A store takes storeSource, never what a recall brought.
set memory selector 0
announce memory storeTrigger
expect memory storedText0 "to keep"

# A one-byte 2 is not true: the trigger does nothing.
deliver memory recallTrigger bytes 02
announce memory recallTrigger
expect nothing
release memory
