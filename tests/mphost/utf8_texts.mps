# Texts in a transcript: printable characters as UTF-8, the ones that would
# hide themselves or break the line escaped, as in a script.
create copy "My OLK Modulator Copy"
deliver copy copySource "h\u00E9llo \u65E5\u672C \uD83C\uDFB9"
set copy command 5
expect copy heldText "h\u00E9llo \u65E5\u672C \uD83C\uDFB9"
set copy command 0
deliver copy copySource "tab\tline\u2028 bidi\u202Eevil\u202C lone\uD800 end"
set copy command 5
expect copy heldText "tab\tline\u2028 bidi\u202Eevil\u202C lone\uD800 end"
release copy
