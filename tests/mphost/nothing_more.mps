# The copy sends nothing until a command comes.
create copy "My OLK Modulator Copy"
expect copy heldValue0 7
