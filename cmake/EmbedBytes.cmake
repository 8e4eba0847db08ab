# What the generators that compile files into the library share.

# One file's bytes as the body of a C array initialiser ("0x2f,0x62,...", sixteen
# to a line) and its size, for the generators that compile files into the library.
#   zandorix_embed_bytes(<file> <bytes-var> <size-var>)
function(zandorix_embed_bytes file bytes_var size_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} "${size}" PARENT_SCOPE)
endfunction()

# Writes `body` to `out`, leaving the file (and its time stamp) alone when it
# already says the same, so that nothing rebuilds for an unchanged input.
function(zandorix_write_if_changed out body)
  file(WRITE ${out}.new "${body}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()
