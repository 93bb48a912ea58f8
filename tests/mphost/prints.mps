# A library that prints on every announce: its lines are shown apart from
# the transcript, after it.
create a "My OLK TxMemory"
deliver a liveText "abc"
set a selector 2
