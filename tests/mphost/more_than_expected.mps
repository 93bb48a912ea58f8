# A transmission where nothing more may come.
create copy "My OLK Modulator Copy"
deliver copy copySource "abc"
deliver copy liveValue0 7
set copy command 5
expect copy heldText "abc"
expect nothing
