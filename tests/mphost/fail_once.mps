# A failure set for the next statement holds for its calls only: the
# statements after it allocate as they like.
create a "My OLK TxMemory"
fail-allocation 2
announce a liveText
create b "My OLK TxMemory"
