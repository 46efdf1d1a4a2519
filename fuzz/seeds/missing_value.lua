x = { ["auraspellids"] = 
},