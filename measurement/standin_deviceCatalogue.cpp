// Temporary stand-in until the catalogue loader lands: loads nothing.
#include "measurement/deviceCatalogue.h"
int LoadConvertInfoXML(const char*) { return 0; }
