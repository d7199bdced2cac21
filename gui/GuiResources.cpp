/*
 * Registers the compiled-in icons resource with Qt so its paths resolve.
 */
#include "GuiResources.h"

#include <QtGlobal>

void InitGuiResources() { Q_INIT_RESOURCE(icons); }
