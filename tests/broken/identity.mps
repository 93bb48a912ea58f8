# A query of the object's identity: a library that hands it out without a
# reference destroys the object when play gives the reference back, and
# play touches it no more.
create a "My OLK TxMemory"
query a {00000000-0000-C000-0000-000000000046}
