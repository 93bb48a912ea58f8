# "My OLK TxMemory": store the working text into slot 2, change it, recall it.
create memory "My OLK TxMemory"
deliver memory liveText "hello"
deliver memory selector 2
set memory storeTrigger true
expect memory storedText2 "hello"
expect nothing

# A trigger acts on every announce while it holds true; nothing changed, so
# nothing is sent.
announce memory storeTrigger
expect nothing

deliver memory liveText "changed"
set memory recallTrigger true
expect memory liveText "hello"

# A selector outside 0 to 3 picks no slot.
set memory selector 4
announce memory recallTrigger
expect nothing
release memory
