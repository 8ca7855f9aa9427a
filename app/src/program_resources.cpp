#include "program_resources.h"

#include <QtGlobal>

// Outside any namespace: the bundle's registration function is a global one.
static bool registerBundle() {
    Q_INIT_RESOURCE(ovidex);
    return true;
}

void initProgramResources() {
    static const bool registered = registerBundle();
    (void)registered;
}
