// The program's resource bundle (app/ovidex.qrc: shaders, pictures). It sits
// in a static library, whose linker keeps it only when something calls in:
// call this before opening the first ":/" path. Further calls do nothing.
#pragma once

void initProgramResources();
