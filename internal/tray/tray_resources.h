// Resource IDs shared by the programs' resource script (which the resource
// compiler reads, so plain #defines) and the tray icon's code. The lowest icon
// ID is the program's icon in Explorer and Task Manager.
#pragma once

#define AMBERVALE_ICON_WELL 1       // all is well; the programs' icon
#define AMBERVALE_ICON_ATTENTION 2  // something needs the player
