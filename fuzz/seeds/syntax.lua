-- every form the reader knows
--[[ a block
comment ]] --[==[ a line comment
x = { 1, nil, 3; "a", 'b', [1] = "c", [2.0] = "d", [1.5] = "e", [true] = "f", [false] = 0, name = "g", ["name"] = "h", nil = 1, true, false, }
n = { 0, -0, 007, 0x7fffffffffffffff, -0x8000000000000000, 0X1f, 9223372036854775808, 1e2, 1E+2, .5, 5., -.5, 1e-400, 2.5e-320, 1.7976931348623157e308 };
s = { "\a\b\f\n\r\t\v\\\"\'", "\0651\255\0", "a\
b", 'say "hi"', "--[[ not a comment ]]", "é\195\169" }
d = {{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}
