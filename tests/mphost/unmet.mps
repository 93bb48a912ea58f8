# The copy sends pin 10 first, not pin 11.
create copy "My OLK Modulator Copy"
deliver copy copySource "abc"
set copy command 5
expect copy heldValue0 7
