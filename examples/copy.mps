# "My OLK Modulator Copy": command 5 copies, 10 pastes, 0 clears the flag.
create copy "My OLK Modulator Copy"

# Copy a text and two values: command 5 sends what it now holds.
deliver copy copySource "abc"
deliver copy liveValue0 7
deliver copy liveValue3 -1
set copy command 5
expect copy heldText "abc"
expect copy heldValue0 7
expect copy heldValue3 -1
expect nothing

deliver copy liveValue0 100
set copy command 10
expect copy pasteTarget "abc"
expect copy liveValue0 7
expect copy pastedFlag true

set copy command 0
expect copy pastedFlag false

# Any other command does nothing.
set copy command 6
expect nothing
release copy
