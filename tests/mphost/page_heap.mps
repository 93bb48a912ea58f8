# The page heap for the calls after it.
page-heap
create a "My OLK TxMemory"
set a liveText "abc"
release a
