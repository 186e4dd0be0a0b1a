// Temporary stand-in until the built-in catalogue lands.
#include "measurement/defaultConverters.h"
const char strDefaultConverters[] = "";
