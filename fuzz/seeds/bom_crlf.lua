x = 1
y = { [ "k" ] = { --[[ skipped userdata ]] nil, } } ; z = "\r\n"