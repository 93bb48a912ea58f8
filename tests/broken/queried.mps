# A query of an identity the module does not have: the identifier is the
# host's, for the library to read only.
create a "My OLK TxMemory"
query a {01234567-89AB-CDEF-0123-456789ABCDEF}
