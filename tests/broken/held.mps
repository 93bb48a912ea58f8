# An object left held: play releases it at the end, and names that release
# when the library dies in it.
create a "My OLK TxMemory"
