# A tour of all three modules, side by side in one host.
# Each line below names an object, then "<-" for a call the host makes
# (deliver a pin's value, announce a pin) with the module's answer, or "->"
# for a value the module sends back. Texts travel as UTF-16: two bytes a unit.
create memory "My OLK TxMemory"
create memory2 "My OLK TxMemory2"
create copy "My OLK Modulator Copy"

# Keep a text in the first memory's slot 0 ...
deliver memory liveText "patch name"
set memory storeTrigger true
expect memory storedText0 "patch name"

# ... and in the second memory's slot 3.
deliver memory2 storeSource "second patch"
deliver memory2 selector 3
set memory2 storeTrigger true
expect memory2 storedText3 "second patch"

# Copy a text and four values, change them, paste them back.
deliver copy copySource "modulation"
deliver copy liveValue0 1
deliver copy liveValue1 2
deliver copy liveValue2 3
deliver copy liveValue3 4
set copy command 5
expect copy heldText "modulation"
expect copy heldValue0 1
expect copy heldValue1 2
expect copy heldValue2 3
expect copy heldValue3 4

deliver copy liveValue1 20
deliver copy liveValue2 30
set copy command 10
expect copy pasteTarget "modulation"
expect copy liveValue1 2
expect copy liveValue2 3
expect copy pastedFlag true
expect nothing

# Recall into the first memory after its working text changed.
deliver memory liveText "scratch"
set memory recallTrigger true
expect memory liveText "patch name"

# The host gives each object back.
release copy
release memory2
release memory
