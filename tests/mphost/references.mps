# References are counted: a release that answers above 0 leaves the object
# usable, and a query's reference goes back at once.
create a "My OLK TxMemory"
addref a
expect answer 2
release a
expect answer 1
query a {CACB3203-4A57-4209-9E00-0C4B950457F6}
expect answer OK
set a liveText "still here"
expect nothing
release a
expect answer 0
# The name is free again once the last reference is given back.
create a "My OLK TxMemory2"
release a
# What the factory must refuse, and its entry, which hands out one factory.
create-refused "My OLK TxMemoryX"
expect answer UNSUPPORTED
create-refused "My OLK TxMemory" kind 2
expect answer UNSUPPORTED
create-refused "My OLK TxMemory" kind 1 without-pin-host
expect answer FAIL
get-factory
expect answer OK
get-factory
expect answer OK
# The factory's own counts mean nothing: they are shown as answered.
addref factory
release factory
